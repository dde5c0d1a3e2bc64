/*
 * Builds the phone connection code. api_qr_svg writes the JSON payload and encodes it with
 * libqrencode. It then reduces the module bytes to a dark/light grid and hands that grid to
 * draw_qr_svg, which renders it as one SVG path.
 */
#include "api/qr_code.hpp"

#include <qrencode.h>

#include <memory>

#include "base/json.hpp"

namespace qvn {

std::optional<std::string> api_qr_svg(std::string_view address, std::string_view token) {
    // Keys in this order, no blanks: what the phone side reads.
    const std::string payload =
        "{\"address\":" + Json(std::string(address)).dump() + ",\"token\":" + Json(std::string(token)).dump() + "}";
    // Version 0 lets libqrencode pick the smallest version that holds the data, and the unique_ptr
    // frees the code on every return.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) return std::nullopt;
    std::vector<bool> dark(static_cast<size_t>(code->width) * code->width);
    // libqrencode marks a dark module by the lowest bit of each byte; the other bits are flags.
    for (size_t i = 0; i < dark.size(); ++i) dark[i] = code->data[i] & 1;
    return draw_qr_svg(code->width, dark);
}

std::string draw_qr_svg(int n, const std::vector<bool>& dark) {
    const int side = n + 8;
    // The module size is the ceiling of 200 over the side, so the image is at least 200 px. For a
    // 21-module code the side is 29, s is 228/29 = 7, and the width is 203.
    int s = (200 + side - 1) / side;
    if (s < 1) s = 1;
    const std::string w = std::to_string(side * s);
    std::string svg = "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
                      w + "\" height=\"" + w + "\" viewBox=\"0 0 " + w + " " + w + "\" shape-rendering=\"crispEdges\">" +
                      "<rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + w + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    const std::string ss = std::to_string(s);
    for (int row = 0; row < n; ++row) {
        for (int col = 0; col < n; ++col) {
            if (!dark[static_cast<size_t>(row) * n + col]) continue;
            const std::string x = std::to_string((col + 4) * s);
            const std::string y = std::to_string((row + 4) * s);
            // Each dark module is an s by s square offset by the 4-module quiet zone, and the
            // absolute H and V commands close it back at its corner.
            svg += "M" + x + " " + y + "h" + ss + "v" + ss + "H" + x + "V" + y;
        }
    }
    svg += "\"/></svg>";
    return svg;
}

}  // namespace qvn

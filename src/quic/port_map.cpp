#include "quic/port_map.hpp"

#include <arpa/inet.h>
#include <natpmp.h>
#include <poll.h>
#include <sys/time.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/values.hpp"
#include "diag/log.hpp"

namespace qvn::quic::detail {

namespace {
constexpr uint32_t lease_s = 3600;
constexpr auto renew_every = std::chrono::seconds(lease_s / 2);
constexpr auto retry_every = std::chrono::minutes(5);
constexpr int natpmp_wait_ms = 3000;  // the library's own schedule would retry for a minute
constexpr int upnp_discover_ms = 1000;
constexpr const char* description = "Qo Mirrowen";
}  // namespace

bool port_mapping_on() {
    if (!is_test_mode()) return true;
    const char* on = std::getenv("QVN_TEST_PORT_MAP");
    return on && std::string_view(on) == "1";
}

PortMapper::PortMapper(uint16_t port, Mapped mapped) : port_(port), mapped_(std::move(mapped)) {}

PortMapper::~PortMapper() { stop(); }

void PortMapper::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void PortMapper::refresh() {
    std::lock_guard g(m_);
    refresh_ = true;
    cv_.notify_all();
}

void PortMapper::stop() {
    {
        std::lock_guard g(m_);
        if (stop_ && !thread_.joinable()) return;
        stop_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void PortMapper::run() {
    for (;;) {
        {
            std::lock_guard g(m_);
            if (stop_) break;
            refresh_ = false;
        }
        bool ok = map_natpmp(lease_s) || map_upnp();
        if (!ok) {
            way_ = Way::none;
            if (current_) {
                current_.reset();
                mapped_(std::nullopt);
            }
        }
        std::unique_lock lk(m_);
        cv_.wait_for(lk, ok ? std::chrono::duration_cast<std::chrono::seconds>(renew_every)
                            : std::chrono::duration_cast<std::chrono::seconds>(retry_every),
                     [this] { return stop_ || refresh_; });
        if (stop_) break;
    }
    unmap();
}

bool PortMapper::map_natpmp(uint32_t lifetime) {
    natpmp_t nat;
    if (initnatpmp(&nat, 0, 0) != 0) return false;  // no default gateway
    auto ask = [&](auto send) -> std::optional<natpmpresp_t> {
        if (send() < 0) return std::nullopt;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(natpmp_wait_ms);
        for (;;) {
            natpmpresp_t r{};
            int rv = readnatpmpresponseorretry(&nat, &r);
            if (rv == 0) return r;
            if (rv != NATPMP_TRYAGAIN) return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            if (lifetime != 0) {
                std::lock_guard g(m_);
                if (stop_) return std::nullopt;
            }
            pollfd pfd{nat.s, POLLIN, 0};
            ::poll(&pfd, 1, int(std::min<long>(left.count(), 250)));
        }
    };
    auto addr = ask([&] { return sendpublicaddressrequest(&nat); });
    std::optional<natpmpresp_t> map;
    if (addr) map = ask([&] { return sendnewportmappingrequest(&nat, NATPMP_PROTOCOL_UDP, port_, port_, lifetime); });
    closenatpmp(&nat);
    if (lifetime == 0) return true;
    if (!addr || !map || map->pnu.newportmapping.mappedpublicport == 0) return false;
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &addr->pnu.publicaddress.addr, 4);
    asio::ip::udp::endpoint ep(asio::ip::address_v4(b), map->pnu.newportmapping.mappedpublicport);
    if (way_ != Way::natpmp || current_ != ep) log_info("quic", "the router maps UDP port {} by NAT-PMP as {}:{}", port_, ep.address().to_string(), ep.port());
    way_ = Way::natpmp;
    if (current_ != ep) {
        current_ = ep;
        mapped_(ep);
    }
    return true;
}

bool PortMapper::map_upnp() {
    int err = 0;
    UPNPDev* devs = upnpDiscover(upnp_discover_ms, nullptr, nullptr, 0, 0, 2, &err);
    if (!devs) return false;
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {0};
    int found = UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof lan);
    freeUPNPDevlist(devs);
    bool ok = false;
    if (found == 1) {
        const std::string p = std::to_string(port_), lease = std::to_string(lease_s);
        char ext[40] = {0};
        if (UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, p.c_str(), p.c_str(), lan, description, "UDP",
                                nullptr, lease.c_str()) == 0 &&
            UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, ext) == 0) {
            asio::error_code ec;
            auto ip = asio::ip::make_address(ext, ec);
            if (!ec && !ip.is_unspecified()) {
                ok = true;
                upnp_control_ = urls.controlURL;
                upnp_service_ = data.first.servicetype;
                asio::ip::udp::endpoint ep(ip, port_);
                if (way_ != Way::upnp || current_ != ep) log_info("quic", "the router maps UDP port {} by UPnP as {}:{}", port_, ep.address().to_string(), ep.port());
                way_ = Way::upnp;
                if (current_ != ep) {
                    current_ = ep;
                    mapped_(ep);
                }
            }
        }
    }
    if (found != 0) FreeUPNPUrls(&urls);
    return ok;
}

void PortMapper::unmap() {
    if (way_ == Way::natpmp) map_natpmp(0);
    if (way_ == Way::upnp) {
        const std::string p = std::to_string(port_);
        UPNP_DeletePortMapping(upnp_control_.c_str(), upnp_service_.c_str(), p.c_str(), "UDP", nullptr);
    }
    way_ = Way::none;
    if (current_) {
        current_.reset();
        mapped_(std::nullopt);
    }
}

}  // namespace qvn::quic::detail

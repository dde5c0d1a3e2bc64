// The write routes when this PC's log cannot take the record, and the connection code in api_info.

#include "api/room_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "api/lifecycle.hpp"
#include "api/qr_code.hpp"
#include "api/switch_ops.hpp"
#include "app/app.hpp"
#include "rooms/room.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

// Each test gets its own temporary data folder and an App with a freshly generated signing key.
// The key gives this PC the id used as the room's only member.
class ApiRoomRoutes : public ::testing::Test {
protected:
    test::TempDir dir_{"qvn-api-routes"};
    std::shared_ptr<App> app_ = std::make_shared<App>(SigningKey::generate());
    const std::string room_ = "r1";

    // data_dir is set before anything else, so paths the tests derive from app_, such as the room
    // log, lie under the temporary folder. The room is added through rooms.with with this PC's id
    // as its sole member and is made active, so lookups by room_ find it.
    void SetUp() override {
        app_->data_dir = dir_.path;
        app_->rooms.with([&](RoomList& rooms) {
            Room entry;
            entry.id = room_;
            entry.members = {own_id_text(*app_)};
            rooms.list.push_back(entry);
            rooms.active = room_;
        });
    }

    // A file where the room's logs folder should be: every append fails.
    void break_the_log() {
        // room_log_path gives this PC's log file in the room; its parent is the logs folder.
        // Creating only the folder above it and writing a plain file at the logs path leaves no
        // folder for any append to go into.
        const std::filesystem::path logs = room_log_path(*app_, room_, own_id_text(*app_))->parent_path();
        std::filesystem::create_directories(logs.parent_path());
        std::ofstream(logs) << "not a folder";
        // An ASSERT in a void helper only leaves the helper, which is why the test checks
        // HasFatalFailure after calling it.
        ASSERT_TRUE(std::filesystem::is_regular_file(logs));
    }

    // Builds the context the routes take through the same list-and-find path the API uses. A
    // missing room fails the test, but a default context is still returned so the caller can go
    // on.
    ApiRoomContext context() {
        const std::vector<ApiRoomView> views = api_room_list(*app_);
        const ApiRoomView* view = find_api_room(views, room_);
        EXPECT_TRUE(view);
        return view ? api_room_context(*app_, *view) : ApiRoomContext{};
    }

    // Gives the "error" string of a JSON body, or "" when the body is not JSON or has no such
    // field.
    static std::string error_of(const ApiResponse& r) {
        auto v = parse_json(r.body);
        return v ? string_field(*v, "error").value_or("") : "";
    }
};

TEST_F(ApiRoomRoutes, AWriteTheLogDidNotTakeIsAnErrorNotASave) {
    break_the_log();
    ASSERT_FALSE(HasFatalFailure());
    const ApiRoomContext ctx = context();

    ApiResponse board = put_board(*app_, ctx, R"({"text":"Rotate early."})");
    EXPECT_EQ(board.status, 500) << board.body;
    EXPECT_EQ(error_of(board), "Couldn't save that to the room log.");

    RoomRecording recording;
    recording.id = "2026-10-19 21-30-00";
    // The event is posted against a recording whose id is only a label here; the write goes to the
    // same broken log, so it also answers 500.
    ApiResponse note = post_event(*app_, ctx, recording, R"({"text":"late rotate"})");
    EXPECT_EQ(note.status, 500) << note.body;
    EXPECT_EQ(error_of(note), "Couldn't save that to the room log.");

    // Nothing was kept anywhere: the card reads as one nobody wrote.
    const Json card = get_board(context());
    EXPECT_EQ(card["text"], "");
    EXPECT_EQ(card["updated_ms"], nullptr);
}

TEST_F(ApiRoomRoutes, ApiInfoCarriesTheCodeOnlyWhenOpenToTheLanWithAnAddress) {
    app_->api.set(true);
    app_->api_token.set(std::string(48, 'c'));

    // With the API on but LAN reach off, neither a QR code nor any address is offered.
    auto info = std::get<Json>(op_api_info(*app_, Json::object()));
    EXPECT_EQ(info["qr"], "");
    EXPECT_EQ(info["addresses"], Json::array());

    app_->api_reach_lan.set(true);
    info = std::get<Json>(op_api_info(*app_, Json::object()));
    // The result depends on the machine's network. With no LAN address the code stays empty;
    // otherwise it must encode the first address with the token. value_or("none") keeps an encoder
    // failure from matching an empty field.
    const std::vector<std::string> lan = lan_addresses();
    if (lan.empty()) {
        EXPECT_EQ(info["qr"], "");
    } else {
        EXPECT_EQ(info["addresses"][0], lan.front());
        EXPECT_EQ(info["qr"], api_qr_svg(lan.front(), std::string(48, 'c')).value_or("none"));
    }

    // Turning the API off blanks the code and the token even though LAN reach is still set.
    app_->api.set(false);
    info = std::get<Json>(op_api_info(*app_, Json::object()));
    EXPECT_EQ(info["qr"], "");
    EXPECT_EQ(info["token"], "");
}

}  // namespace
}  // namespace qvn

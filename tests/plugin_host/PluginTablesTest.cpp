/*
 * Checks how the host judges the function tables plug-ins hand over, how it copies their texts,
 * and how it shares its cancel flag. The table tests take their input from FullTable, which sets
 * the slots of a whole struct and then claims a chosen size, so one type can stand for a table cut
 * short at a given byte. Sizes follow the layout: an 8-byte header, then 8 bytes a slot, so slot
 * n, counted from 0, starts at 8 + 8n. Tests also null single slots, to tell a missing pointer
 * from a slot outside the claimed size. An empty string from ValidateApiV1 means the table was
 * accepted.
 */
#include "plugin_host/PluginTables.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace ov {
namespace {

// Its address gives the slots a value other than null.
void Dummy() {}

// A table of `size` bytes whose header says `size` and whose every slot is
// set (never called: validation only reads the pointers).
template <class Api>
Api FullTable(std::uint32_t structSize, std::uint32_t apiMinor = 2)
{
    Api api;
    // The slots have different function pointer types, so they are filled as raw bytes; that lets
    // one template serve the six table types.
    auto* bytes = reinterpret_cast<unsigned char*>(&api);
    const auto address = reinterpret_cast<std::uintptr_t>(&Dummy);
    // Runs to sizeof(Api), not to structSize: slots past the claimed size hold a pointer too, so a
    // report that they are missing proves the size check and not a null. The step of 8 relies on
    // 8-byte pointers without padding between slots.
    for (std::size_t offset = sizeof(PluginApiHeader); offset < sizeof(Api); offset += 8)
        std::memcpy(bytes + offset, &address, sizeof(address));
    api.struct_size = structSize;
    api.api_minor = apiMinor;
    return api;
}

TEST(ValidateApiV1, HeaderAndCommonSlots)
{
    // Seven bytes cannot hold the 8-byte header. Exactly 8 hold the header and no slot, so the
    // complaint moves on to the first slot, set_log.
    EXPECT_EQ(ValidateApiV1(FullTable<CamPluginApiV1>(7)), "invalid header struct_size");
    EXPECT_EQ(ValidateApiV1(FullTable<CamPluginApiV1>(0)), "invalid header struct_size");
    EXPECT_EQ(ValidateApiV1(FullTable<CamPluginApiV1>(8)), "missing required function: set_log");
    EXPECT_EQ(ValidateApiV1(FullTable<ClsPluginApiV1>(8)), "missing required function: set_log");
    // set_log takes bytes 8 to 16, so a table of 15 covers it but for one byte; a partly covered
    // slot counts as missing.
    EXPECT_EQ(ValidateApiV1(FullTable<SfsolvePluginApiV1>(15)), "missing required function: set_log");

    // With two slots null, the one that comes first in the table is named: create at 16 before
    // get_last_error at 32. Restoring the first brings out the second.
    auto api = FullTable<DetPluginApiV1>(96);
    api.create = nullptr;
    api.get_last_error = nullptr;
    EXPECT_EQ(ValidateApiV1(api), "missing required function: create");
    // Borrows a set pointer of the right type from a fresh table.
    api.create = FullTable<DetPluginApiV1>(96).create;
    EXPECT_EQ(ValidateApiV1(api), "missing required function: get_last_error");
}

TEST(ValidateApiV1, TablesCutShortLoseTheirLastRequiredSlot)
{
    struct Case {
        const char* what;
        std::string problem;
    };
    // Sizes that must be accepted. Most end exactly where the last required slot ends: the
    // camera's stop takes 64 to 72, the detector's clear 72 to 80, the reader's fps 80 to 88. The
    // optional slots behind them may be absent.
    const Case cases[] = {
        {"camera 72", ValidateApiV1(FullTable<CamPluginApiV1>(72))},
        {"camera 120", ValidateApiV1(FullTable<CamPluginApiV1>(120))},
        {"classifier 56", ValidateApiV1(FullTable<ClsPluginApiV1>(56))},
        {"detector 80", ValidateApiV1(FullTable<DetPluginApiV1>(80))},
        {"exporter 80", ValidateApiV1(FullTable<VexpPluginApiV1>(80))},
        {"reader 88", ValidateApiV1(FullTable<VReaderPluginApiV1>(88))},
        {"solver 88", ValidateApiV1(FullTable<SfsolvePluginApiV1>(88))},
        {"solver 80", ValidateApiV1(FullTable<SfsolvePluginApiV1>(80))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.problem, "") << c.what;

    // One byte less than the accepted 72 cuts into stop.
    EXPECT_EQ(ValidateApiV1(FullTable<CamPluginApiV1>(71)), "missing required function: stop");
    // At 48 bytes close, start and stop are all outside, and the first of them is reported.
    EXPECT_EQ(ValidateApiV1(FullTable<CamPluginApiV1>(48)), "missing required function: close");
    EXPECT_EQ(ValidateApiV1(FullTable<ClsPluginApiV1>(48)), "missing required function: detect");
    EXPECT_EQ(ValidateApiV1(FullTable<ClsPluginApiV1>(40)), "missing required function: load_model");
    EXPECT_EQ(ValidateApiV1(FullTable<DetPluginApiV1>(72)), "missing required function: clear");
    EXPECT_EQ(ValidateApiV1(FullTable<DetPluginApiV1>(40)), "missing required function: configure");
    EXPECT_EQ(ValidateApiV1(FullTable<VexpPluginApiV1>(72)), "missing required function: abort_event");
    EXPECT_EQ(ValidateApiV1(FullTable<VexpPluginApiV1>(56)), "missing required function: write_frame");
    EXPECT_EQ(ValidateApiV1(FullTable<VReaderPluginApiV1>(80)), "missing required function: fps");
    EXPECT_EQ(ValidateApiV1(FullTable<VReaderPluginApiV1>(64)), "missing required function: width");
    EXPECT_EQ(ValidateApiV1(FullTable<SfsolvePluginApiV1>(72)), "missing required function: solve_photometry");
    EXPECT_EQ(ValidateApiV1(FullTable<SfsolvePluginApiV1>(56)), "missing required function: solve_distortion");
}

TEST(ValidateApiV1, NullRequiredSlotIsMissingEvenInsideTheTable)
{
    // The claimed sizes here cover the whole struct, so the null pointer is the sole reason for
    // the complaint.
    auto reader = FullTable<VReaderPluginApiV1>(96);
    reader.read_frame = nullptr;
    EXPECT_EQ(ValidateApiV1(reader), "missing required function: read_frame");
    auto exporter = FullTable<VexpPluginApiV1>(88);
    exporter.begin_event = nullptr;
    EXPECT_EQ(ValidateApiV1(exporter), "missing required function: begin_event");
    auto solver = FullTable<SfsolvePluginApiV1>(96);
    solver.compute_residuals = nullptr;
    EXPECT_EQ(ValidateApiV1(solver), "missing required function: compute_residuals");
    auto camera = FullTable<CamPluginApiV1>(120);
    camera.open = nullptr;
    EXPECT_EQ(ValidateApiV1(camera), "missing required function: open");
}

TEST(ValidateApiV1, CameraListSlotsNeedFreeString)
{
    const std::string rule = "missing required function: free_string (required by list_*)";
    // free_string lies beyond a 104-byte table, so list_devices cannot be served.
    auto cut = FullTable<CamPluginApiV1>(104);
    // free_string would take bytes 104 to 112. The three list slots end at 104 and are still
    // inside, so the rule applies until they are nulled.
    EXPECT_EQ(ValidateApiV1(cut), rule);
    cut.list_devices = nullptr;
    cut.list_formats = nullptr;
    cut.list_controls = nullptr;
    EXPECT_EQ(ValidateApiV1(cut), "");

    // Here the table does cover free_string, but its pointer is null, which must count the same as
    // absent. One list slot at a time is left set, first list_devices, then list_controls, to show
    // that a single one is enough to need it.
    auto nullFree = FullTable<CamPluginApiV1>(112);
    nullFree.free_string = nullptr;
    nullFree.list_formats = nullptr;
    nullFree.list_controls = nullptr;
    EXPECT_EQ(ValidateApiV1(nullFree), rule);
    nullFree.list_devices = nullptr;
    nullFree.list_controls = FullTable<CamPluginApiV1>(120).list_controls;
    EXPECT_EQ(ValidateApiV1(nullFree), rule);

    // A list slot beyond struct_size does not exist, so it needs nothing.
    auto shortList = FullTable<CamPluginApiV1>(88);
    EXPECT_EQ(ValidateApiV1(shortList), rule);  // list_devices at 80 is inside
    shortList.list_devices = nullptr;
    EXPECT_EQ(ValidateApiV1(shortList), "");  // list_formats at 88 is outside
}

TEST(HasSlot, NeedsSizeCoverageAndAPointer)
{
    // The struct is filled to its end but claims 80 bytes, so the two slots differ in nothing but
    // their place.
    auto api = FullTable<CamPluginApiV1>(80);
    EXPECT_TRUE(HasSlot(api, &CamPluginApiV1::scan_file));      // 72..80
    EXPECT_FALSE(HasSlot(api, &CamPluginApiV1::list_devices));  // 80..88, bytes set but outside
    api.scan_file = nullptr;
    EXPECT_FALSE(HasSlot(api, &CamPluginApiV1::scan_file));
}

TEST(SupportsFixedScalePointing, NeedsMinorTwoAndFullSize)
{
    EXPECT_TRUE(SupportsFixedScalePointing(FullTable<SfsolvePluginApiV1>(96, 2)));
    // solve_pointing_fixed_scale takes bytes 88 to 96: a table of 88 ends just before it, even
    // when it claims minor 2.
    EXPECT_FALSE(SupportsFixedScalePointing(FullTable<SfsolvePluginApiV1>(88, 2)));
    // The slot is covered and set here, yet a table that claims minor 1 is not taken to support
    // it.
    EXPECT_FALSE(SupportsFixedScalePointing(FullTable<SfsolvePluginApiV1>(96, 1)));
    auto api = FullTable<SfsolvePluginApiV1>(96, 2);
    api.solve_pointing_fixed_scale = nullptr;
    EXPECT_FALSE(SupportsFixedScalePointing(api));
}

TEST(CopyPluginText, NullIsEmptyAndLongTextsAreCut)
{
    EXPECT_EQ(CopyPluginText(nullptr), "");
    EXPECT_EQ(CopyPluginText("device busy"), "device busy");
    const std::string huge(10000, 'x');
    // The text is plain ASCII, so the cut falls between characters and the result is exactly as
    // long as the limit.
    EXPECT_EQ(CopyPluginText(huge.c_str()).size(), kPluginErrorTextLimit);
    // An unterminated buffer is read no further than the limit.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(CopyPluginText(unterminated, sizeof(unterminated)), "abcd");

    // A cut inside a character drops the whole character; one that falls
    // after it keeps it. (e-acute is 2 bytes, the euro sign and the comet 3,
    // the shooting star 4.)
    struct Case {
        const char* text;
        std::size_t limit;
        std::string kept;
    };
    // The limit counts bytes. With the euro sign after "a", a limit of 3 leaves two of its three
    // bytes, so both go and "a" remains; a limit of 4 holds the character whole.
    const Case cuts[] = {
        {"a\xc3\xa9", 2, "a"},
        {"a\xc3\xa9", 3, "a\xc3\xa9"},
        {"a\xe2\x82\xac", 2, "a"},
        {"a\xe2\x82\xac", 3, "a"},
        {"a\xe2\x82\xac", 4, "a\xe2\x82\xac"},
        {"a\xe2\x98\x84x", 4, "a\xe2\x98\x84"},
        {"a\xf0\x9f\x8c\xa0", 4, "a"},
        {"a\xf0\x9f\x8c\xa0", 5, "a\xf0\x9f\x8c\xa0"},
        {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"},
        {"\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80"},  // not UTF-8 to begin with: cut as bytes
    };
    for (const auto& c : cuts)
        EXPECT_EQ(CopyPluginText(c.text, c.limit), c.kept) << c.text << " at " << c.limit;
}

TEST(CancelFlagAddress, PluginSeesTheHostsStore)
{
    // The flag is written through the host's atomic and read back through the address a plug-in
    // gets, so both sides must see the same storage.
    PluginCancelFlag flag{0};
    EXPECT_FALSE(PluginCancelRequested(CancelFlagAddress(flag)));
    flag.store(1, std::memory_order_release);
    EXPECT_TRUE(PluginCancelRequested(CancelFlagAddress(flag)));
}

}  // namespace
}  // namespace ov

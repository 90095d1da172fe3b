/*
 * Checks how plugin options travel as JSON text and how they are tested against a plugin's schema.
 * The first group covers the document alone: normalising, parsing, writing and merging top-level
 * objects. The second covers the schema: checking it, checking document values against it, and
 * filling in defaults. Empty text counts as an empty document, while other text that is not an
 * object is refused. The cases are mostly tables, whose expected error texts are exact and
 * therefore have to change together with the code.
 */
#include "plugin_host/PluginOptions.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/LogCapture.h"

namespace ov {
namespace {

using nlohmann::json;

const std::string kNotAnObject = "plugin options must be a top-level JSON object";

// Runs the same texts through both entry points. NormalizePluginOptionsJson never reports a
// problem and falls back to "{}", so only ParsePluginOptionsJson can tell a bad document from an
// empty one.
TEST(PluginOptionsDocument, NormaliseParseAndSerialise)
{
    struct Case {
        std::string text;
        std::string normalised;  // "{}" for every text that is not a document
        bool parses;
    };
    // Normalised text is compact with keys in byte order, so "B" comes before "b". Numbers keep
    // their kind: 1e2 is a floating-point value and is written as 100.0, while -0 is an integer
    // and becomes 0. Nesting is limited: 100 arrays inside the object pass and 200 do not.
    // Brackets inside a string are plain text.
    const Case cases[] = {
        {"", "{}", true},
        {"   ", "{}", false},
        {"[]", "{}", false},
        {"null", "{}", false},
        {"42", "{}", false},
        {"\"text\"", "{}", false},
        {"{\"a\":1", "{}", false},
        {"{} x", "{}", false},
        {"{\"a\":1} // comment", "{}", false},
        {"{\"a\":\"\xff\"}", "{}", false},  // invalid UTF-8
        {"{}", "{}", true},
        {" { \"z\" : 1 , \"a\" : [ 1 , 2 ] } ", R"({"a":[1,2],"z":1})", true},
        {R"({"b":1,"B":2,"a":{"y":true,"x":null}})", R"({"B":2,"a":{"x":null,"y":true},"b":1})", true},
        {R"({"name":"Zürich","n":2.0,"m":1e2,"k":-0})", R"({"k":0,"m":100.0,"n":2.0,"name":"Zürich"})", true},
        {"{\"deep\":" + std::string(200, '[') + std::string(200, ']') + "}", "{}", false},
        {"{\"ok\":" + std::string(100, '[') + std::string(100, ']') + "}",
         "{\"ok\":" + std::string(100, '[') + std::string(100, ']') + "}", true},
        {R"({"s":"[[[[{{{{"})", R"({"s":"[[[[{{{{"})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NormalizePluginOptionsJson(c.text), c.normalised) << c.text;
        // An array can never be the result of a successful parse, so it serves as a mark: if it is
        // still there after a refusal, the output was not touched.
        json parsed = json::array();
        // The old text must disappear on success too, so callers may reuse one error string for
        // several calls.
        std::string error = "stale";
        EXPECT_EQ(ParsePluginOptionsJson(c.text, &parsed, &error), c.parses) << c.text;
        if (c.parses) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(SerializePluginOptions(parsed), c.normalised);
        } else {
            EXPECT_EQ(error, kNotAnObject) << c.text;
            EXPECT_EQ(parsed, json::array()) << "output must stay unchanged";
        }
    }
}

// A missing output pointer has its own error text, while the error pointer itself may be left out.
// Serialising takes a value and has no error output, so it throws for anything but an object.
TEST(PluginOptionsDocument, NullOutputsAndNonObjectsAreRefused)
{
    std::string error;
    EXPECT_FALSE(ParsePluginOptionsJson("{}", nullptr, &error));
    EXPECT_EQ(error, "plugin options output is null");
    EXPECT_FALSE(ParsePluginOptionsJson("[]", nullptr));  // no error text wanted

    EXPECT_THROW(SerializePluginOptions(json::array()), std::invalid_argument);
    try {
        SerializePluginOptions(json(5));
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), kNotAnObject);
    }
}

// An override replaces the whole value under its top-level key. With x as {"k":1} in the base and
// {"m":2} in the overrides, the result holds {"m":2} and k is gone.
TEST(PluginOptionsDocument, MergeIsOneLevelDeep)
{
    struct Case {
        std::string base;
        json overrides;
        bool ok;
        std::string result;  // the output text afterwards ("unchanged" stays when refused)
        std::string error;
    };
    const std::string base = R"({"width":320,"x":{"k":1}})";
    // Brace lists of key and value pairs become JSON objects in nlohmann::json, so the arrays have
    // to be spelled with json::array. The last four cases tell a bad base from bad overrides by
    // their error text, and in each of them the output keeps its old content.
    const Case cases[] = {
        {base, json{{"width", 640}}, true, R"({"width":640,"x":{"k":1}})", ""},
        {base, json{{"x", {{"m", 2}}}}, true, R"({"width":320,"x":{"m":2}})", ""},
        {base, json::object(), true, R"({"width":320,"x":{"k":1}})", ""},
        {"", json{{"fps", 25}, {"format", "MJPG"}}, true, R"({"format":"MJPG","fps":25})", ""},
        {"not json", json{{"a", 1}}, false, "unchanged", kNotAnObject},
        {"[1]", json{{"a", 1}}, false, "unchanged", kNotAnObject},
        {base, json::array({1}), false, "unchanged", "plugin option overrides must be a JSON object"},
        {base, json(nullptr), false, "unchanged", "plugin option overrides must be a JSON object"},
    };
    for (const auto& c : cases) {
        // Both strings start with marks: a refusal must leave the output alone, and a success must
        // clear the error.
        std::string out = "unchanged";
        std::string error = "stale";
        EXPECT_EQ(MergePluginOptionsJson(c.base, c.overrides, &out, &error), c.ok) << c.base << " + " << c.overrides;
        EXPECT_EQ(out, c.result) << c.base << " + " << c.overrides;
        EXPECT_EQ(error, c.error) << c.base << " + " << c.overrides;
    }
    std::string error;
    EXPECT_FALSE(MergePluginOptionsJson("{}", json::object(), nullptr, &error));
    EXPECT_EQ(error, "merged plugin options output is null");
}

// nlohmann::json stores string bytes unchecked and reports invalid UTF-8 only when the value is
// written. The merge therefore fails at its last step, and this has to come back as false with an
// error, not as an exception.
TEST(PluginOptionsDocument, MergeRefusesOverridesThatCannotBeWritten)
{
    std::string out = "unchanged";
    std::string error;
    EXPECT_FALSE(MergePluginOptionsJson("{}", json{{"bad", "\xff"}}, &out, &error));
    EXPECT_EQ(out, "unchanged");
    // The full wording comes from the JSON library, so only the telling part is searched for.
    EXPECT_NE(error.find("UTF-8"), std::string::npos) << error;
}

// Builds one schema entry. The zero bounds suit types that ignore them, but numeric options need
// all three numbers, since a step of 0 is refused.
PluginOption Option(std::string key, std::uint32_t type, std::string defaultJson, double min = 0, double max = 0,
                    double step = 0, std::string valuesJson = "", std::uint32_t flags = 0)
{
    PluginOption o;
    o.key = std::move(key);
    // Copied from the member and not from the parameter, which has already been moved from.
    o.label = o.key;
    o.type = type;
    o.defaultJson = std::move(defaultJson);
    o.min = min;
    o.max = max;
    o.step = step;
    o.valuesJson = std::move(valuesJson);
    o.flags = flags;
    return o;
}

const std::string kModes = R"([{"value":"auto","label":"Auto"},{"value":"manual","label":"Manual"}])";

// Each case is a whole schema with the exact text it must produce; an empty text means valid.
// Apart from the duplicate key and the last case, every faulty schema holds a single option, so
// the text points to one rule.
TEST(PluginOptionSchema, EveryCheckWithItsText)
{
    // Bounds and step must be finite. NaN needs attention of its own because every ordered
    // comparison with it is false, so a plain test for step <= 0 would let it through.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<PluginOption> schema;
        std::string error;  // "" = valid
    };
    // Both bounds are inclusive: 0 and 10 pass for the range 0 to 10, and 11 does not. An integer
    // default must be written as an integer, so "2.0" is refused, while a number option also
    // accepts "2". Enum values are compared with case, so "Auto" does not match "auto". Missing
    // values text and an empty list are separate errors.
    const Case cases[] = {
        {{}, ""},
        {{Option("on", PluginOptionType_Bool, "true")}, ""},
        {{Option("gain", PluginOptionType_Integer, "5", 0, 10, 1)}, ""},
        {{Option("gain", PluginOptionType_Integer, "0", 0, 10, 1)}, ""},
        {{Option("gain", PluginOptionType_Integer, "10", 0, 10, 1)}, ""},
        {{Option("ratio", PluginOptionType_Number, "2", 0, 10, 0.5)}, ""},
        {{Option("ratio", PluginOptionType_Number, "2.5", 0, 10, 0.5)}, ""},
        {{Option("name", PluginOptionType_String, "\"x\"")}, ""},
        {{Option("note", PluginOptionType_Text, "\"\"", 0, 0, 0, "", PluginOptionFlag_All)}, ""},
        {{Option("mode", PluginOptionType_Enum, "\"auto\"", 0, 0, 0, kModes)}, ""},
        {{Option("", PluginOptionType_Bool, "true")}, "plugin option key is empty"},
        {{Option("a", PluginOptionType_Bool, "true"), Option("a", PluginOptionType_Bool, "false")},
         "duplicate plugin option key 'a'"},
        {{Option("t", 6, "true")}, "option 't' has an unknown type"},
        {{Option("f", PluginOptionType_Bool, "true", 0, 0, 0, "", 4)}, "option 'f' has unknown flags"},
        {{Option("d", PluginOptionType_Bool, "")}, "option 'd' has invalid default JSON"},
        {{Option("d", PluginOptionType_Bool, "tru")}, "option 'd' has invalid default JSON"},
        {{Option("gain", PluginOptionType_Integer, "5", 0, 10, 0)}, "option 'gain' has invalid numeric bounds"},
        {{Option("gain", PluginOptionType_Integer, "5", 10, 0, 1)}, "option 'gain' has invalid numeric bounds"},
        {{Option("gain", PluginOptionType_Number, "5", -inf, 10, 1)}, "option 'gain' has invalid numeric bounds"},
        {{Option("gain", PluginOptionType_Number, "5", 0, 10, nan)}, "option 'gain' has invalid numeric bounds"},
        {{Option("gain", PluginOptionType_Integer, "2.0", 0, 10, 1)}, "option 'gain' has an incompatible JSON value"},
        {{Option("gain", PluginOptionType_Integer, "11", 0, 10, 1)}, "option 'gain' is outside its numeric bounds"},
        {{Option("gain", PluginOptionType_Number, "-0.5", 0, 10, 1)}, "option 'gain' is outside its numeric bounds"},
        {{Option("on", PluginOptionType_Bool, "1")}, "option 'on' has an incompatible JSON value"},
        {{Option("name", PluginOptionType_String, "1")}, "option 'name' has an incompatible JSON value"},
        {{Option("mode", PluginOptionType_Enum, "1", 0, 0, 0, kModes)}, "option 'mode' has an incompatible JSON value"},
        {{Option("mode", PluginOptionType_Enum, "\"auto\"")}, "enum option 'mode' has no values"},
        {{Option("mode", PluginOptionType_Enum, "\"auto\"", 0, 0, 0, "[]")},
         "enum option 'mode' has invalid values JSON"},
        {{Option("mode", PluginOptionType_Enum, "\"auto\"", 0, 0, 0, "{\"value\":\"auto\"}")},
         "enum option 'mode' has invalid values JSON"},
        {{Option("mode", PluginOptionType_Enum, "\"auto\"", 0, 0, 0, R"([{"value":"auto"}])")},
         "enum option 'mode' requires string value and label fields"},
        {{Option("mode", PluginOptionType_Enum, "\"auto\"", 0, 0, 0, R"([{"value":1,"label":"One"}])")},
         "enum option 'mode' requires string value and label fields"},
        {{Option("mode", PluginOptionType_Enum, "\"auto\"", 0, 0, 0,
                 R"([{"value":"auto","label":"A"},{"value":"auto","label":"B"}])")},
         "enum option 'mode' has duplicate values"},
        {{Option("mode", PluginOptionType_Enum, "\"Auto\"", 0, 0, 0, kModes)},
         "enum option 'mode' default is not listed"},
        // The first problem wins: the second option's defect is not reached.
        {{Option("x", 9, "1"), Option("", PluginOptionType_Bool, "true")}, "option 'x' has an unknown type"},
    };
    for (const auto& c : cases) {
        std::string error = "stale";
        const bool valid = ValidatePluginOptions(c.schema, &error);
        EXPECT_EQ(valid, c.error.empty()) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

// Checks a user's document instead of the defaults. Keys may be missing, and keys the schema does
// not know are accepted. The enum message says "default" even for a document value, so code that
// shows it should expect that wording.
TEST(PluginOptionSchema, DocumentValuesAreCheckedAgainstTheirOptions)
{
    const std::vector<PluginOption> schema = {
        Option("gain", PluginOptionType_Integer, "5", 0, 10, 1),
        Option("mode", PluginOptionType_Enum, "\"auto\"", 0, 0, 0, kModes),
        Option("on", PluginOptionType_Bool, "false"),
    };
    struct Case {
        std::string document;
        std::string error;
    };
    const Case cases[] = {
        {"", ""},
        {R"({"gain":10,"mode":"manual","on":true})", ""},
        {R"({"unknown":"kept","gain":0})", ""},
        {R"({"gain":11})", "option 'gain' is outside its numeric bounds"},
        {R"({"gain":"5"})", "option 'gain' has an incompatible JSON value"},
        {R"({"mode":"off"})", "enum option 'mode' default is not listed"},
        {R"({"on":1,"gain":99})", "option 'gain' is outside its numeric bounds"},  // schema order
        {"[1]", kNotAnObject},
    };
    for (const auto& c : cases) {
        std::string error = "stale";
        EXPECT_EQ(ValidatePluginOptionsJson(schema, c.document, &error), c.error.empty()) << c.document;
        EXPECT_EQ(error, c.error) << c.document;
    }
    std::string error;
    // The schema is checked as well, so a faulty one fails even with an empty document.
    EXPECT_FALSE(ValidatePluginOptionsJson({Option("", PluginOptionType_Bool, "true")}, "{}", &error));
    EXPECT_EQ(error, "plugin option key is empty");
}

// Only absent keys are filled. With defaults a=1 and b=false, the document {"b":true} becomes
// {"a":1,"b":true}. Values are not checked here, so validation remains a separate step.
TEST(PluginOptionSchema, DefaultsFillOnlyMissingKeys)
{
    const std::vector<PluginOption> schema = {
        Option("a", PluginOptionType_Integer, "1", 0, 10, 1),
        Option("b", PluginOptionType_Bool, "false"),
    };
    EXPECT_EQ(MergePluginOptionDefaults(schema, R"({"b":true})").dump(), R"({"a":1,"b":true})");
    EXPECT_EQ(MergePluginOptionDefaults(schema, "").dump(), R"({"a":1,"b":false})");
    // Present values stay even when they do not fit.
    EXPECT_EQ(MergePluginOptionDefaults(schema, R"({"a":"x","z":0})").dump(), R"({"a":"x","b":false,"z":0})");

    try {
        MergePluginOptionDefaults(schema, "[");
        // Reached only if nothing was thrown; without it the test would pass silently in that
        // case.
        ADD_FAILURE() << "expected a throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), kNotAnObject);
    }
    try {
        // The option's default is empty text, which is not valid JSON. Unlike a document, where
        // empty text means {}, a default has to be a real value, so filling it in throws.
        MergePluginOptionDefaults({Option("a", PluginOptionType_Bool, "")}, "{}");
        ADD_FAILURE() << "expected a throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "option 'a' has invalid default JSON");
    }
}

// Covers the in-place variant, which reports trouble as a warning instead of throwing. The
// caller's text is replaced only when the merge succeeds.
TEST(PluginOptionSchema, DescriptorDefaultsRewriteTheTextOrWarn)
{
    PluginDescriptor descriptor;
    descriptor.type = "V4L2";
    std::string text = " { \"b\" : true } ";
    MergeDescriptorDefaults(descriptor, &text);  // no options: untouched
    EXPECT_EQ(text, " { \"b\" : true } ");

    descriptor.options = {Option("a", PluginOptionType_Integer, "1", 0, 10, 1)};
    // With at least one option the text is rewritten in compact form, so the original spacing is
    // lost as well.
    MergeDescriptorDefaults(descriptor, &text);
    EXPECT_EQ(text, R"({"a":1,"b":true})");
    // A null text pointer is accepted and does nothing.
    MergeDescriptorDefaults(descriptor, nullptr);

    // Started only now, so the single warning counted below belongs to the broken text. The
    // plugin's type appears in it to show whose options are affected.
    test::LogCapture log;
    std::string broken = "not json";
    MergeDescriptorDefaults(descriptor, &broken);
    EXPECT_EQ(broken, "not json");
    EXPECT_TRUE(log.Contains("Cannot merge defaults for plugin 'V4L2': " + kNotAnObject));
    ASSERT_EQ(log.Texts(spdlog::level::warn).size(), 1u);
}

}  // namespace
}  // namespace ov

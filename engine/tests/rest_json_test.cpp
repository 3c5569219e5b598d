// The strict reading of reply members: each typed read tells absent, read and wrong apart, so a reader can reject
// a reply whole.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "rest/JsonFields.h"

namespace transfer {
namespace {

// The check is EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a
// value: a text that does not parse fails the test, yet the caller still goes on with whatever is
// in the value.
Json::Value Parsed(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
}

// Turns a result into the word the tables below use, so a failed comparison prints words instead
// of enum numbers. The fallback "?" matches no table entry, so a value outside the three fails its
// row.
const char* Name(JsonField field) {
    switch (field) {
    case JsonField::kAbsent: return "absent";
    case JsonField::kRead: return "read";
    case JsonField::kWrong: return "wrong";
    }
    return "?";
}

TEST(JsonFields, ParseAcceptsOneValueOnly) {
    // White space around the value is fine and the top level need not be an object. Refused are
    // empty text, anything after the first value, an unquoted key, a comment and a member without
    // a value.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {{"{\"a\": 1}", true}, {"null", true}, {"[1, 2]", true}, {" 7 ", true},   {"", false},
                 {"{\"a\": 1} x", false}, {"{\"a\": 1}{}", false}, {"{a: 1}", false}, {"// c\n{}", false},
                 {"{\"a\": }", false}};
    for (const auto& c : cases) {
        Json::Value value;
        EXPECT_EQ(ParseJson(c.text, value), c.ok) << c.text;
    }
}

TEST(JsonFields, IntegerReadsCheckTypeAndRange) {
    // Each row is read at all three widths, with rows on both sides of the limits: 2147483648 is
    // one too many for int32 but fits uint32. A fraction is cut towards zero, so 3.9 gives 3 and
    // -3.9 gives -3, which the unsigned read refuses.
    const struct {
        const char* member;  // the value of "v"
        const char* int32;
        const char* uint32;
        const char* int64;
        int64_t value;       // what the reads that succeed give
    } cases[] = {
        {"0", "read", "read", "read", 0},
        {"-1", "read", "wrong", "read", -1},
        {"2147483647", "read", "read", "read", 2147483647},
        {"-2147483648", "read", "wrong", "read", -2147483648LL},
        {"2147483648", "wrong", "read", "read", 2147483648LL},
        {"4294967295", "wrong", "read", "read", 4294967295LL},
        {"4294967296", "wrong", "wrong", "read", 4294967296LL},
        {"9223372036854775807", "wrong", "wrong", "read", INT64_MAX},
        {"9223372036854775808", "wrong", "wrong", "wrong", 0},
        {"-9223372036854775808", "wrong", "wrong", "read", INT64_MIN},
        {"3.9", "read", "read", "read", 3},
        {"-3.9", "read", "wrong", "read", -3},
        {"1e300", "wrong", "wrong", "wrong", 0},
        {"\"5\"", "wrong", "wrong", "wrong", 0},
        {"true", "wrong", "wrong", "wrong", 0},
        {"[1]", "wrong", "wrong", "wrong", 0},
        {"{}", "wrong", "wrong", "wrong", 0},
        {"null", "absent", "absent", "absent", 0},
    };
    for (const auto& c : cases) {
        // The member is pasted in as JSON source, which is why the string rows carry their own
        // quotes.
        const Json::Value object = Parsed(std::string("{\"v\": ") + c.member + "}");
        // No row has 11 as its value, so a failed read that wrote anything, even 0, would show.
        int32_t i32 = 11;
        uint32_t u32 = 11;
        int64_t i64 = 11;
        const JsonField r32 = ReadInt32(object, "v", i32);
        const JsonField ru32 = ReadUInt32(object, "v", u32);
        const JsonField r64 = ReadInt64(object, "v", i64);
        EXPECT_STREQ(Name(r32), c.int32) << c.member;
        EXPECT_STREQ(Name(ru32), c.uint32) << c.member;
        EXPECT_STREQ(Name(r64), c.int64) << c.member;
        // A read that does not succeed leaves the output alone.
        EXPECT_EQ(i32, r32 == JsonField::kRead ? static_cast<int32_t>(c.value) : 11) << c.member;
        EXPECT_EQ(u32, ru32 == JsonField::kRead ? static_cast<uint32_t>(c.value) : 11u) << c.member;
        EXPECT_EQ(i64, r64 == JsonField::kRead ? c.value : 11) << c.member;
    }
}

TEST(JsonFields, TextAndFlagReads) {
    // A number counts as a flag after its fraction is dropped: 0.5 gives false, -2 gives true.
    // Where the flag read fails, flag_value is the false it started with.
    const struct {
        const char* member;
        const char* text;
        const char* flag;
        bool flag_value;
    } cases[] = {
        {"\"abc\"", "read", "wrong", false}, {"\"\"", "read", "wrong", false}, {"true", "wrong", "read", true},
        {"false", "wrong", "read", false},   {"0", "wrong", "read", false},    {"0.5", "wrong", "read", false},
        {"-2", "wrong", "read", true},       {"[]", "wrong", "wrong", false},  {"null", "absent", "absent", false},
    };
    for (const auto& c : cases) {
        const Json::Value object = Parsed(std::string("{\"v\": ") + c.member + "}");
        std::string text = "before";
        bool flag = false;
        EXPECT_STREQ(Name(ReadText(object, "v", text)), c.text) << c.member;
        EXPECT_STREQ(Name(ReadFlag(object, "v", flag)), c.flag) << c.member;
        EXPECT_EQ(flag, c.flag_value) << c.member;
    }
    std::string text;
    // The doubled backslash leaves the escape for the JSON parser to decode; U+00E9 must come out
    // as the two UTF-8 bytes C3 A9.
    EXPECT_EQ(ReadText(Parsed("{\"v\": \"x\\u00e9\"}"), "v", text), JsonField::kRead);
    EXPECT_EQ(text, "x\xc3\xa9");
}

// A null container reads like an empty object, so the member is absent, while an array or a string
// is wrong, even a string equal to the member's name. Names match by case: "V" is not "v".
TEST(JsonFields, ContainersOtherThanObjects) {
    int32_t value = 0;
    EXPECT_EQ(ReadInt32(Parsed("{}"), "v", value), JsonField::kAbsent);
    EXPECT_EQ(ReadInt32(Parsed("null"), "v", value), JsonField::kAbsent);
    EXPECT_EQ(ReadInt32(Parsed("[1]"), "v", value), JsonField::kWrong);
    EXPECT_EQ(ReadInt32(Parsed("\"v\""), "v", value), JsonField::kWrong);
    EXPECT_EQ(ReadInt32(Parsed("{\"V\": 1}"), "v", value), JsonField::kAbsent);
}

}  // namespace
}  // namespace transfer

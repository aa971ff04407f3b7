#include <gtest/gtest.h>

#include <string>

#include "shared/error_message.h"

namespace {

using vantrel::ErrorMessage;
using vantrel::ErrorText;
using vantrel::ExceptionString;

const auto here = std::source_location::current();

TEST(FixedString, AppendPastCapacityKeepsWhatFitsAndFlagsIt) {
    vantrel::FixedString<5> text;
    text.append("abc");
    EXPECT_FALSE(text.is_truncated());
    text.append("defg");
    EXPECT_EQ(text.view(), "abcde");
    EXPECT_EQ(text.size(), 5u);
    EXPECT_STREQ(text.c_str(), "abcde");
    EXPECT_TRUE(text.is_truncated());
}

struct RenderCase {
    const char* name;
    ErrorMessage message;
    std::string text;
    bool truncated;
};

class ErrorMessageRender : public testing::TestWithParam<RenderCase> {};

TEST_P(ErrorMessageRender, RendersPrefixTextAndChain) {
    const RenderCase& c = GetParam();
    EXPECT_EQ(std::string(c.message.Text().view()), c.text);
    EXPECT_EQ(c.message.Text().size(), c.text.size());
    EXPECT_EQ(c.message.Text().is_truncated(), c.truncated);
}

const std::string k300(300, 'm');
const std::string k252(252, 'o');

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorMessageRender,
    testing::Values(
        RenderCase{"plain", ErrorMessage("abc", here), ":0 abc\n", false},
        RenderCase{"null", ErrorMessage(static_cast<const char*>(nullptr), here), ":0 \n", false},
        RenderCase{"view_stops_at_nul", ErrorMessage(std::string_view("ab\0cd", 5), here),
                   ":0 ab\n", false},
        RenderCase{"chain", ErrorMessage(ErrorText("outer"), ErrorMessage("inner", here), here),
                   ":0 outer\n  <- :0 inner\n", false},
        RenderCase{"overlong_drops_line_feed", ErrorMessage(k300.c_str(), here),
                   ":0 " + k300.substr(0, 253), true},
        RenderCase{"own_text_fills_buffer_adds_no_cause",
                   ErrorMessage(ErrorText(k252), ErrorMessage("inner", here), here),
                   ":0 " + k252 + "\n", true},
        RenderCase{"truncated_cause_flags_short_chain",
                   ErrorMessage(ErrorText("x"), ErrorMessage(k300.c_str(), here), here),
                   (":0 x\n  <- :0 " + k300).substr(0, 256), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExceptionString, WhatIsPrefixAndMessageWithoutLineFeed) {
    EXPECT_STREQ(ExceptionString(nullptr, here).what(), ":0 ");
    EXPECT_STREQ(ExceptionString("", here).what(), ":0 ");
    EXPECT_STREQ(ExceptionString("x", here).what(), ":0 x");
    EXPECT_EQ(std::string(ExceptionString(k300.c_str(), here).what()).size(), 256u);
}

TEST(ExceptionString, IsCaughtAsStdException) {
    try {
        throw ExceptionString("NACK received, command Get", here);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), ":0 NACK received, command Get");
    }
}

}  // namespace

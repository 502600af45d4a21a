// Colour in the programs' output: only on a terminal, never under NO_COLOR.
#include <gtest/gtest.h>

#include "common/base/colour.h"

namespace {

TEST(Colour, OnlyOnATerminalAndNotUnderNoColor) {
    struct Case {
        bool terminal;
        const char* no_color;
        bool colour;
    };
    const Case cases[] = {
        {true, nullptr, true}, {true, "", true},   {true, "1", false},
        {false, nullptr, false}, {false, "", false}, {false, "0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ks::colour_wanted(c.terminal, c.no_color), c.colour)
            << "terminal " << c.terminal << ", NO_COLOR " << (c.no_color ? c.no_color : "unset");
}

TEST(Colour, WithoutColourKeepsTheTextAndTheCursorEscapes) {
    struct Case {
        std::string text;
        std::string plain;
    };
    const Case cases[] = {
        {"\33[1mKestrune\33[0m \33[2mv1\33[0m\n", "Kestrune v1\n"},
        {"  Hub : \33[1;36m10.0.0.2:4465\33[0m", "  Hub : 10.0.0.2:4465"},
        {"\33[K\33[2mq = quit\33[0m\33[J", "\33[Kq = quit\33[J"},  // line and screen clears stay
        {"\33[?25h", "\33[?25h"},
        {"plain", "plain"},
        {"cut \33[1;3", "cut \33[1;3"},  // an unfinished escape is left as it is
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ks::without_colour(c.text), c.plain) << ::testing::PrintToString(c.text);
}

}  // namespace

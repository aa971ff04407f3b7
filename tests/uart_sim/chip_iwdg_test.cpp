#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tests/uart_sim/chip_fixture.h"

namespace {

using namespace std::chrono_literals;
using sim::chip::Nanos;

struct IwdgCase {
    std::string name;
    std::uint32_t mode;
    std::uint32_t reload;
    Nanos quiet_until;           // still running here
    std::optional<Nanos> reset;  // reset by then; empty: never within 20 ms
    std::string text;
};

class IwdgProof : public testing::TestWithParam<std::tuple<std::uint16_t, IwdgCase>> {};

TEST_P(IwdgProof, BitesWhenNotRefreshed) {
    const auto& [product, c] = GetParam();
    chip_test::Board board(product);
    board.LoadProof("iwdg_proof", c.mode, c.reload);
    board.chip->RunUntil(c.quiet_until);
    ASSERT_FALSE(board.chip->Stopped()) << board.chip->Stopped()->text;
    board.chip->RunUntil(c.reset.value_or(20ms));
    if (!c.reset) {
        EXPECT_FALSE(board.chip->Stopped()) << board.chip->Stopped()->text;
        return;
    }
    ASSERT_TRUE(board.chip->Stopped());
    EXPECT_EQ(board.chip->Stopped()->kind, sim::chip::Stop::Kind::Reset);
    EXPECT_NE(board.chip->Stopped()->text.find(c.text), std::string::npos)
        << board.chip->Stopped()->text;
}

// LSI 32 kHz over 4: 8 kHz, 125 us a count; RLR 79 runs out 10 ms after the reload.
INSTANTIATE_TEST_SUITE_P(
    Chip, IwdgProof,
    testing::Combine(testing::ValuesIn(chip_test::kProducts),
                     testing::Values(IwdgCase{"RefreshedNeverBites", 0, 79, 1ms, std::nullopt, ""},
                                     IwdgCase{"NotRefreshedBitesAtItsTimeout", 1, 79, 9900us,
                                              10100us, "IWDG counter reached zero"},
                                     // Without 0x5555 RLR keeps 0xFFF: 512 ms.
                                     IwdgCase{"ReloadValueIgnoredWithoutTheKey", 2, 79, 1ms,
                                              std::nullopt, ""},
                                     IwdgCase{"RefreshAboveTheWindowBites", 3, 79, 0ms, 1ms,
                                              "above its window"})),
    chip_test::CaseName<IwdgCase>);

}  // namespace

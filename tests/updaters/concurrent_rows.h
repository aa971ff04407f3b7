#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "shared/dispatcher.h"
#include "shared/message_helper.h"

namespace test {

// The back end logs each failure text in the thread that met the failure, which is the row's
// own: the log record goes, through a logger installed for the run, to this listener in that
// same thread, which files it under the row that thread runs.
class RowLogSink final : public IListener {
public:
    static inline thread_local std::vector<std::string>* row_texts = nullptr;

    void OnMessage(std::span<const std::byte> message) override {
        constexpr std::size_t kHeader = 6;  // subsystem, message, to, from, level, length
        if (row_texts == nullptr || message.size() < kHeader) return;
        row_texts->emplace_back(reinterpret_cast<const char*>(message.data()) + kHeader,
                                message.size() - kHeader);
    }
};

// A failure text as the log holds it: its first hundred characters.
inline std::string AsLogged(const std::string& text) {
    return text.substr(0, 100);
}

struct RowsRun {
    // The failure texts each row logged, in row order, each cut as the log cuts it.
    std::vector<std::vector<std::string>> texts;
    // Standard output of all rows together, where the back end prints each text whole; rows
    // running together cannot be told apart in it. Shown when something failed.
    std::string out;
};

// Runs one body per row, all at once: rows that each wait out real time-outs then cost the
// longest row's time instead of the sum.
template <typename Row, typename Body>
RowsRun RunRowsConcurrently(std::span<const Row> rows, Body body) {
    dispatcher::Dispatcher log_dispatcher{{}, 1};
    RowLogSink sink;
    const std::vector<MessagePair> log_record = {{0, 7}};
    const ListenerCookie sink_cookie = log_dispatcher.AddListener(0, log_record, sink);
    MessageHelper helper(log_dispatcher, 44);
    const logger::Logger logger(helper);

    RowsRun run;
    run.texts.resize(rows.size());
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    threads.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        threads.emplace_back([&row = rows[i], &own = run.texts[i], &body] {
            SCOPED_TRACE(row.name);
            RowLogSink::row_texts = &own;
            body(row);
            RowLogSink::row_texts = nullptr;
        });
    }
    for (auto& t : threads) t.join();
    run.out = testing::internal::GetCapturedStdout();
    // GoogleTest's own reports of the rows' failures are in it too.
    if (testing::Test::HasFailure()) std::cout << run.out << std::flush;
    return run;
}

// A row with a failure text logged that text, as the back end words it, and nothing else; a
// row with an empty text logged nothing.
template <typename Row>
void ExpectEachRowsText(std::span<const Row> rows, const RowsRun& run) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string& text = rows[i].text;
        EXPECT_EQ(run.texts[i], text.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{AsLogged(text)})
            << rows[i].name;
    }
}

}  // namespace test

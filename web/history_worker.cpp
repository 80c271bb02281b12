// SPDX-License-Identifier: MIT
#include "web/history_worker.h"

#include <nlohmann/json.hpp>

namespace web {

// keeper_ lives on the own thread once that runs, while event_, version_ and answers_ belong to
// the serving one. The callback copies what it needs before posting, so neither thread reads the
// other's state. The kept answers are dropped in the same step that brings the new version.
history_worker::history_worker(boost::asio::io_context& serving, std::string path, int keep_days,
                               std::function<void()> on_event)
    : serving_(serving),
      keeper_(own_, std::move(path), keep_days,
              [this] {
                  // On the own thread: the event goes to the serving one.
                  auto text = std::make_shared<const std::string>(keeper_.event());
                  const std::uint64_t version = keeper_.version();
                  boost::asio::post(serving_, [this, text, version] {
                      if (stopped_) return;
                      event_ = text;
                      version_ = version;
                      answers_.clear();
                      if (on_event_) on_event_();
                  });
              }),
      on_event_(std::move(on_event)) {}

history_worker::~history_worker() {
    if (thread_.joinable()) {
        // Reached with a running thread only when stop() was not called. Stopping the context
        // drops what is still queued, and the join must come before the members go.
        work_.reset();
        own_.stop();
        thread_.join();
    }
}

bool history_worker::start(std::string& error) {
    if (!keeper_.start(error)) return false;
    event_ = std::make_shared<const std::string>(keeper_.event());
    version_ = keeper_.version();
    // Without outstanding work, run() would return as soon as its queue was empty, so this comes
    // before the thread.
    work_.emplace(own_.get_executor());
    thread_ = std::thread([this] { own_.run(); });
    return true;
}

void history_worker::seen(std::shared_ptr<const board_view> board, history::millis at) {
    std::lock_guard<std::mutex> hold(mutex_);
    waiting_ = std::move(board);
    waiting_at_ = at;
    // A take is already posted and will find the newer board: three boards in quick succession
    // cost one post, and only the third is handled.
    if (taking_) return;
    taking_ = true;
    boost::asio::post(own_, [this] { take_board(); });
}

// On the own thread: the newest board waiting, and only that one.
void history_worker::take_board() {
    std::shared_ptr<const board_view> board;
    history::millis at;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        board = std::move(waiting_);
        at = waiting_at_;
        taking_ = false;
    }
    // Called outside the lock, so seen() never waits for the keeper. The board is empty when
    // stop() takes one and none was waiting.
    if (board) keeper_.seen(board->now, board->readable, at);
}

void history_worker::ask(std::string_view path, std::string_view query, answered done) {
    std::string key = std::string(path) + "?" + std::string(query);
    if (auto found = answers_.find(key); found != answers_.end()) {
        done(found->second.first, found->second.second);
        return;
    }
    if (stopped_ || asked_ >= questions_at_most) {
        done(503, std::make_shared<const std::string>(
                      nlohmann::json{{"error", "the history is busy; try again later"}}.dump() + "\n"));
        return;
    }
    ++asked_;
    // The views may not outlive this call, so the key is moved along and split again by length:
    // "/a?b=1" with split 2 gives "/a" and "b=1".
    boost::asio::post(own_, [this, key = std::move(key), split = path.size(), done = std::move(done)]() mutable {
        std::string body;
        const int status = history_answer(&keeper_, std::string_view(key).substr(0, split),
                                          std::string_view(key).substr(split + 1), body);
        const std::uint64_t version = keeper_.version();
        auto text = std::make_shared<const std::string>(std::move(body));
        boost::asio::post(serving_, [this, key = std::move(key), status, version, text, done = std::move(done)] {
            --asked_;
            // Kept only where nothing changed since it was made.
            if (status == 200 && version == version_ && !stopped_) {
                // When full, everything is dropped rather than the oldest entry.
                if (answers_.size() >= answers_kept) answers_.clear();
                answers_.emplace(key, std::make_pair(status, text));
            }
            done(status, text);
        });
    });
}

void history_worker::stop(history::millis at) {
    if (stopped_) return;
    stopped_ = true;
    if (!thread_.joinable()) {
        keeper_.stop(at);
        return;
    }
    // The last board waiting is handed over before the keeper stops.
    boost::asio::post(own_, [this, at] {
        take_board();
        keeper_.stop(at);
    });
    // Unlike stopping the context, this lets run() finish what is queued and then return, so the
    // join waits for the keeper's stop.
    work_.reset();
    thread_.join();
}

}  // namespace web

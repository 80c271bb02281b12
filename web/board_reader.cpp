// SPDX-License-Identifier: MIT
#include "web/board_reader.h"

#include <future>

namespace web {

namespace {

// Runs a board_watch on a private io_context and thread, and passes copies of its state to the
// serving thread, which numbers and publishes them. begin_work and end_work bracket the file
// system work with a start time, and a timer on the serving thread compares that time with the
// deadline and publishes an unavailable view when it is exceeded. The two threads meet only under
// small locks that are never held during a read, so a hung read cannot block the serving side.
// start has to come before stop, and both belong to the serving side.
long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string seconds_text(std::chrono::milliseconds ms) {
    long long whole = ms.count() / 1000, tenths = (ms.count() % 1000) / 100;
    std::string text = std::to_string(whole);
    if (tenths != 0) text += "." + std::to_string(tenths);
    return text + (ms.count() == 1000 ? " second" : " seconds");
}

// Leaves out version and changed_at, so a view that differs only in those is not published as a
// new state.
bool same_content(const board_view& a, const board_view& b) {
    return a.readable == b.readable && a.problem == b.problem && a.json == b.json && a.now == b.now;
}

}  // namespace

board_reader::board_reader(boost::asio::io_context& serving, board::system where, std::chrono::milliseconds deadline,
                           on_change_type on_change, board_watch::kernel_events events)
    : serving_(serving),
      where_(std::move(where)),
      deadline_(deadline),
      on_change_(std::move(on_change)),
      events_(events),
      deadline_check_(serving) {}

board_reader::~board_reader() {
    // Destroying a std::thread that is still joinable would end the process.
    if (thread_.joinable()) stop();
}

// Called on the reading thread around everything that may wait for the file
// system.
void board_reader::begin_work() {
    std::lock_guard<std::mutex> hold(busy_lock_);
    busy_since_ = steady_ns();
}

void board_reader::end_work() {
    bool shown;
    {
        std::lock_guard<std::mutex> hold(busy_lock_);
        busy_since_ = 0;
        // Read and cleared under the same lock as busy_since_, so check_deadline either marked the
        // stall before this point or finds the reader idle.
        shown = stall_shown_;
        stall_shown_ = false;
    }
    // The file system answers again: the board as now read replaces the
    // stall, changed or not.
    if (shown) {
        hand_over(view_of_watch());
    }
}

// From the reading thread to the serving one. Only the newest state waiting
// matters: a board that changes faster than the serving thread takes it
// costs one state in waiting, never a queue of them.
void board_reader::hand_over(std::shared_ptr<board_view> view) {
    std::lock_guard<std::mutex> hold(waiting_lock_);
    waiting_ = std::move(view);
    // A posted handler has not run yet and will take the view just stored. If three views arrive
    // before it runs, there is one post and only the third is published.
    if (handing_) return;
    handing_ = true;
    boost::asio::post(serving_, [this] {
        std::shared_ptr<board_view> newest;
        {
            std::lock_guard<std::mutex> taking(waiting_lock_);
            newest = std::move(waiting_);
            handing_ = false;
        }
        if (newest) publish(newest);
    });
}

// Copies everything out on the reading thread, since the watch may change its state at the next
// look. The version stays 0 here; the serving thread assigns it.
std::shared_ptr<board_view> board_reader::view_of_watch() const {
    auto view = std::make_shared<board_view>();
    view->readable = watch_->readable();
    view->problem = watch_->problem();
    view->now = watch_->now();
    view->json = watch_->json();
    view->changed_at = watch_->changed_at();
    return view;
}

bool board_reader::start(std::string& error, std::optional<std::chrono::steady_clock::time_point> first_by) {
    // Keeps reading_.run() from returning while no handler is pending; stop() lets go of it.
    work_.emplace(reading_.get_executor());
    struct first_read {
        bool directory = false;
        std::string error;
        std::shared_ptr<board_view> view;
    };
    // Shared with the handler because start() may give up waiting and return before the first read
    // sets the value.
    auto done = std::make_shared<std::promise<first_read>>();
    std::future<first_read> result = done->get_future();
    boost::asio::post(reading_, [this, done] {
        begin_work();
        watch_ = std::make_unique<board_watch>(
            reading_, where_,
            [this] { hand_over(view_of_watch()); },
            events_);
        // The watch's own start() looks without calling these hooks, so the begin_work and
        // end_work around it here are what time the first read.
        watch_->set_work_hooks([this] { begin_work(); }, [this] { end_work(); });
        first_read r;
        r.directory = watch_->start(r.error);
        r.view = view_of_watch();
        // A first read that came late is served as soon as it is there.
        end_work();
        done->set_value(std::move(r));
    });
    thread_ = std::thread([this] {
        reading_.run();
        // Destroyed on the thread that used it, and before ended_ is set, so a stop() that sees
        // the end knows the watch is gone.
        watch_.reset();
        std::lock_guard<std::mutex> hold(ended_lock_);
        ended_ = true;
        ended_signal_.notify_all();
    });

    const auto by = first_by ? *first_by : std::chrono::steady_clock::now() + deadline_;
    if (result.wait_until(by) == std::future_status::ready) {
        first_read r = result.get();
        if (!r.directory) {
            error = r.error;
            stop();
            return false;
        }
        // Set directly, not through publish(), so on_change is not called for the state start()
        // leaves behind.
        r.view->version = ++version_;
        now_ = r.view;
    } else {
        // Not in time: served as unavailable until it comes.
        {
            std::lock_guard<std::mutex> hold(busy_lock_);
            // Makes a later end_work() hand over the board, and keeps check_deadline() from
            // publishing a second stall for the same read.
            stall_shown_ = true;
        }
        auto view = std::make_shared<board_view>();
        view->problem = "the system directory does not answer (no read within " + seconds_text(deadline_) + ")";
        view->changed_at = board_watch::clock::now();
        view->version = ++version_;
        now_ = view;
    }
    check_deadline();
    return true;
}

void board_reader::check_deadline() {
    // A quarter of the deadline, held between 50 and 500 ms: 1 s gives 250 ms, 100 ms gives 50, 10
    // s gives 500. A stall is thus noticed up to about one period after the deadline.
    auto period = deadline_ / 4;
    if (period < std::chrono::milliseconds(50)) period = std::chrono::milliseconds(50);
    if (period > std::chrono::milliseconds(500)) period = std::chrono::milliseconds(500);
    deadline_check_.expires_after(period);
    deadline_check_.async_wait([this](const boost::system::error_code& ec) {
        // stopped_ is tested as well because cancel() does not reach a handler that is already
        // queued to run.
        if (ec || stopped_) return;
        bool stalled = false;
        {
            std::lock_guard<std::mutex> hold(busy_lock_);
            long long since = busy_since_;
            if (since != 0 && !stall_shown_ &&
                steady_ns() - since > std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_).count()) {
                stall_shown_ = true;
                stalled = true;
            }
        }
        if (stalled) {
            auto view = std::make_shared<board_view>();
            view->problem =
                "the system directory does not answer (a read took longer than " + seconds_text(deadline_) + ")";
            // The last rows are carried along, but readable stays false and json empty.
            if (now_) view->now = now_->now;
            view->changed_at = board_watch::clock::now();
            publish(view);
        }
        check_deadline();
    });
}

void board_reader::publish(std::shared_ptr<board_view> view) {
    // Drops views that were posted before stop() and run after it.
    if (stopped_) return;
    if (now_ && same_content(*now_, *view)) return;
    view->version = ++version_;
    now_ = view;
    if (on_change_) on_change_(now_);
}

bool board_reader::stop() {
    stopped_ = true;
    deadline_check_.cancel();
    if (!thread_.joinable()) return true;
    // Queued behind whatever the reading thread is doing, so a hung read delays it. Once the watch
    // has cancelled its waits and the guard is gone, run() returns.
    boost::asio::post(reading_, [this] {
        if (watch_) watch_->stop();
        work_.reset();
    });
    std::unique_lock<std::mutex> hold(ended_lock_);
    // The predicate also covers a thread that ended before this wait began.
    if (!ended_signal_.wait_for(hold, deadline_, [this] { return ended_; })) {
        // Held in the file system: left to the end of the process.
        hold.unlock();
        thread_.detach();
        return false;
    }
    hold.unlock();
    thread_.join();
    return true;
}

}  // namespace web

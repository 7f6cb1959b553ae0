// Group commit for one counter: the increments that wait for Redis while an
// increment of theirs is in flight go out together as one INCRBY by their
// number once it is answered, and each gets a value of its own from the
// range the reply ends; the reads that wait while a read is in flight share
// the one GET sent when it is answered. Nothing waits on a timer: a request
// that finds nothing of its kind in flight goes at once, alone, so a batch
// is exactly what gathered during the previous command's round trip.
//
// Why the answers stay linearizable: a batch is sent only after every
// member joined it and after the previous batch of its kind was answered,
// so a contribution that began after another was answered is in a later
// INCRBY and gets a higher value; a read's GET is sent after the read
// began, so it sees every increment answered before that; and Redis only
// holds increments some contribution began.
//
// A batch's command is sent once. When it fails every member gets the
// failure's text, the one a lone request would have got, and nothing is
// sent again: an increment that may have happened is never repeated.
//
// The member that opened a batch sends it when the previous one is answered;
// the others wait on its outcome (base::SharedOutcome), never on a timer and
// never holding the lock. A member whose client went away still waits: its
// value is consumed and its answer dropped, so the others' ranges stay what
// the reply made them.
//
// Thread safety: every member from any thread and any executor at once. The
// service keeps one per I/O thread (models/cache.cpp), where it runs
// cheapest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace models {

// A counter command's outcome: its value, or its error with the kind the
// error counts file it under (what that means is the caller's).
struct CounterReply {
    base::Result<std::int64_t> value = std::int64_t{0};
    std::size_t failure_kind = 0;  // when failed
};

// What one increment got: its own value (or the batch's failure), and
// whether that value is the highest its command made.
struct IncrementShare {
    CounterReply reply;
    bool highest = true;
};

class CounterBatcher {
public:
    // Adds `by` (at least 1) and answers the new value.
    using IncrementCommand = std::function<boost::asio::awaitable<CounterReply>(std::int64_t by)>;
    using ReadCommand = std::function<boost::asio::awaitable<CounterReply>()>;

    CounterBatcher(IncrementCommand increment, ReadCommand read);
    CounterBatcher(const CounterBatcher&) = delete;
    CounterBatcher& operator=(const CounterBatcher&) = delete;

    boost::asio::awaitable<IncrementShare> Increment();
    boost::asio::awaitable<CounterReply> Read();

private:
    struct Batch;
    // One kind of command: whether one is in flight, and the batch gathering
    // behind it.
    struct Lane {
        bool busy = false;
        std::shared_ptr<Batch> gathering;
    };
    struct Place {
        std::shared_ptr<Batch> batch;  // null: nothing in flight, go alone at once
        std::int64_t index = 0;        // arrival order within the batch
        bool opener = false;           // sends the batch when its turn comes
    };

    Place join(Lane& lane);
    // The lane's command was answered: the batch gathering behind it, closed
    // now, may go; with none, the lane is free.
    void handOff(Lane& lane);

    IncrementCommand increment_;
    ReadCommand read_;
    std::mutex mutex_;  // guards both lanes; never held across a suspension
    Lane increments_;
    Lane reads_;
};

}  // namespace models

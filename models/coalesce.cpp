#include "models/coalesce.hpp"

#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/shared_outcome.hpp"

namespace models {

struct CounterBatcher::Batch {
    std::int64_t size = 0;                 // members; fixed once the batch is closed (under the lock)
    base::SharedOutcome<bool> turn;        // set when the command before it was answered
    base::SharedOutcome<CounterReply> outcome;  // the command's reply: the highest value, or the failure
};

namespace {

// A member waits to the end whatever becomes of its own request: the batch
// counts on its opener to send, and its value is taken either way.
boost::asio::awaitable<void> waitOut(auto& outcome) {
    (void)co_await outcome.async_wait(
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace

CounterBatcher::CounterBatcher(IncrementCommand increment, ReadCommand read)
    : increment_(std::move(increment)), read_(std::move(read)) {}

CounterBatcher::Place CounterBatcher::join(Lane& lane) {
    std::lock_guard lock(mutex_);
    if (!lane.busy) {
        lane.busy = true;
        return {};
    }
    Place place;
    if (!lane.gathering) {
        lane.gathering = std::make_shared<Batch>();
        place.opener = true;
    }
    place.batch = lane.gathering;
    place.index = place.batch->size++;
    return place;
}

void CounterBatcher::handOff(Lane& lane) {
    std::shared_ptr<Batch> next;
    {
        std::lock_guard lock(mutex_);
        next = std::move(lane.gathering);
        if (!next) lane.busy = false;
    }
    if (next) next->turn.Set(true);
}

boost::asio::awaitable<IncrementShare> CounterBatcher::Increment() {
    const Place place = join(increments_);
    if (!place.batch) {
        // Built member by member: g++ 12 mishandles temporaries in a braced
        // initialiser inside a coroutine.
        IncrementShare alone;
        alone.reply = co_await increment_(1);
        handOff(increments_);
        co_return alone;
    }
    Batch& batch = *place.batch;
    if (place.opener) {
        co_await waitOut(batch.turn);
        // Closed when its turn was given: nobody joins any more.
        CounterReply reply = co_await increment_(batch.size);
        batch.outcome.Set(std::move(reply));
        handOff(increments_);
    } else {
        co_await waitOut(batch.outcome);
    }
    const CounterReply& reply = *batch.outcome.get();
    IncrementShare share;
    share.reply = reply;
    share.highest = place.index == batch.size - 1;
    if (reply.value.ok()) share.reply.value = reply.value.value() - (batch.size - 1) + place.index;
    co_return share;
}

boost::asio::awaitable<CounterReply> CounterBatcher::Read() {
    const Place place = join(reads_);
    if (!place.batch) {
        CounterReply alone = co_await read_();
        handOff(reads_);
        co_return alone;
    }
    Batch& batch = *place.batch;
    if (place.opener) {
        co_await waitOut(batch.turn);
        batch.outcome.Set(co_await read_());
        handOff(reads_);
    } else {
        co_await waitOut(batch.outcome);
    }
    co_return *batch.outcome.get();
}

}  // namespace models

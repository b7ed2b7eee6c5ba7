#include "kit/core/async_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/core/testing/test_loop.hpp"

namespace wayferry {
namespace {

using testing::eventually;
using testing::spawnTask;
using testing::TestLoop;

// Reads until the stream ends.
asio::awaitable<std::vector<int>> drain(AsyncStream<int> stream) {
  std::vector<int> values;
  while (auto value = co_await stream.next()) values.push_back(*value);
  co_return values;
}

asio::awaitable<void> buffersInOrderUntilRead() {
  auto [stream, continuation] = AsyncStream<int>::make();
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(continuation.yield(i));
  EXPECT_EQ(co_await stream.next(), 1);
  continuation.yield(6);
  continuation.finish();
  EXPECT_FALSE(continuation.yield(7));
  // Finishing keeps what is buffered; the end comes after it, and stays.
  const std::vector<int> rest{2, 3, 4, 5, 6};
  EXPECT_EQ(co_await drain(std::move(stream)), rest);
}

TEST(AsyncStreamTest, BuffersEverythingInOrderAndEndsAfterTheBufferWhenFinished) {
  TestLoop loop;
  loop.run(buffersInOrderUntilRead());
}

// A producer thread yields while the consumer reads on the loop; nothing is lost or reordered.
asio::awaitable<void> producerOnAnotherThread() {
  auto [stream, continuation] = AsyncStream<int>::make();
  auto executor = co_await asio::this_coro::executor;
  auto consumer = spawnTask(asio::make_strand(executor), drain(std::move(stream)));
  std::thread producer([c = std::move(continuation)]() mutable {
    for (int i = 0; i < 2000; ++i) c.yield(i);
    // Destroying the producer end finishes the stream.
  });
  producer.join();
  auto values = co_await consumer->wait();
  std::vector<int> expected(2000);
  for (int i = 0; i < 2000; ++i) expected[i] = i;
  EXPECT_EQ(values, expected);
}

TEST(AsyncStreamTest, ConsumerSeesEveryValueOfAProducerOnAnotherThread) {
  TestLoop loop;
  loop.run(producerOnAnotherThread());
}

asio::awaitable<void> consumerEnds() {
  auto executor = co_await asio::this_coro::executor;
  std::atomic<int> terminations{0};
  // Dropping the consumer end.
  {
    auto [stream, continuation] = AsyncStream<int>::make();
    continuation.onTermination([&] { ++terminations; });
    continuation.yield(1);
    { auto dropped = std::move(stream); }
    EXPECT_EQ(terminations.load(), 1);
    EXPECT_FALSE(continuation.yield(2));
    continuation.finish();
    EXPECT_EQ(terminations.load(), 1);
  }
  // Stopping the token of a waiting reader: it wakes at once with the end, buffer or not.
  {
    auto [stream, continuation] = AsyncStream<int>::make();
    continuation.onTermination([&] { ++terminations; });
    std::stop_source source;
    auto reader = spawnTask(executor, stream.next(source.get_token()));
    co_await asio::post(executor, asio::use_awaitable);
    source.request_stop();
    EXPECT_EQ(co_await reader->wait(), std::nullopt);
    EXPECT_EQ(terminations.load(), 2);
    EXPECT_FALSE(continuation.yield(3));
    EXPECT_EQ(co_await stream.next(), std::nullopt);
  }
  // A stream that has already ended runs a handler installed later at once.
  {
    auto [stream, continuation] = AsyncStream<int>::make();
    stream.cancel();
    continuation.onTermination([&] { ++terminations; });
    EXPECT_EQ(terminations.load(), 3);
  }
}

TEST(AsyncStreamTest, ConsumerEndingTheStreamRunsTheTerminationHandlerOnceAndStopsDelivery) {
  TestLoop loop;
  loop.run(consumerEnds());
}

asio::awaitable<void> twoReaders() {
  auto executor = co_await asio::this_coro::executor;
  auto [stream, continuation] = AsyncStream<int>::make();
  // co_spawn starts the reader at once (dispatch from the loop's own thread), so it is parked
  // when spawnTask returns: nothing has been yielded.
  auto first = spawnTask(executor, stream.next());
  std::optional<bool> refused;
  try {
    co_await stream.next();
    refused = false;
  } catch (const std::logic_error&) {
    refused = true;
  }
  EXPECT_EQ(refused, true);
  continuation.yield(1);
  EXPECT_EQ(co_await first->wait(), 1);
}

TEST(AsyncStreamTest, SecondConcurrentReaderIsRefused) {
  TestLoop loop;
  loop.run(twoReaders());
}

asio::awaitable<void> newestOnly() {
  auto [stream, continuation] = AsyncStream<int>::make(StreamBuffering::newest);
  continuation.yield(1);
  continuation.yield(2);
  continuation.yield(3);
  EXPECT_EQ(co_await stream.next(), 3);
  continuation.yield(4);
  EXPECT_EQ(co_await stream.next(), 4);
  continuation.yield(5);
  continuation.finish();
  EXPECT_EQ(co_await stream.next(), 5);
  EXPECT_EQ(co_await stream.next(), std::nullopt);
}

TEST(AsyncStreamTest, NewestBufferingKeepsOnlyTheNewestUnreadValue) {
  TestLoop loop;
  loop.run(newestOnly());
}

// --- StreamPublisher ------------------------------------------------------------------------

asio::awaitable<void> publisherFansOut() {
  StreamPublisher<int> publisher;
  publisher.publish(0);  // before anyone subscribed: nobody gets it
  auto a = publisher.subscribe();
  publisher.publish(1);
  auto b = publisher.subscribe();
  publisher.publish(2);
  EXPECT_EQ(publisher.subscriberCount(), 2u);
  publisher.finishAll();
  EXPECT_EQ(publisher.subscriberCount(), 0u);
  const std::vector<int> all{1, 2}, last{2};
  EXPECT_EQ(co_await drain(std::move(a)), all);
  EXPECT_EQ(co_await drain(std::move(b)), last);
}

TEST(StreamPublisherTest, EachSubscriberGetsEveryValuePublishedAfterItSubscribed) {
  TestLoop loop;
  loop.run(publisherFansOut());
}

asio::awaitable<void> publisherForgetsDroppedStreams() {
  auto executor = co_await asio::this_coro::executor;
  StreamPublisher<int> publisher;
  auto kept = publisher.subscribe();
  { auto dropped = publisher.subscribe(); }
  EXPECT_EQ(publisher.subscriberCount(), 1u);

  std::stop_source source;
  auto stopped = publisher.subscribe();
  auto reader = spawnTask(executor, stopped.next(source.get_token()));
  source.request_stop();
  EXPECT_EQ(co_await reader->wait(), std::nullopt);
  EXPECT_EQ(publisher.subscriberCount(), 1u);

  // A stream opened later still receives the next value.
  auto later = publisher.subscribe();
  publisher.publish(9);
  EXPECT_EQ(co_await later.next(), 9);
  EXPECT_EQ(co_await kept.next(), 9);
}

TEST(StreamPublisherTest, ForgetsAStreamAsSoonAsItsConsumerDropsOrStopsIt) {
  TestLoop loop;
  loop.run(publisherForgetsDroppedStreams());
}

asio::awaitable<void> publisherDestroyed() {
  auto executor = co_await asio::this_coro::executor;
  auto publisher = std::make_unique<StreamPublisher<int>>();
  auto idle = publisher->subscribe();
  auto waiting = publisher->subscribe();
  auto reader = spawnTask(asio::make_strand(executor), drain(std::move(waiting)));
  publisher->publish(1);
  publisher.reset();
  // Nobody waits forever: the parked reader and a later read both see the end.
  const std::vector<int> published{1};
  EXPECT_EQ(co_await reader->wait(), published);
  EXPECT_EQ(co_await idle.next(), 1);
  EXPECT_EQ(co_await idle.next(), std::nullopt);
}

TEST(StreamPublisherTest, DestroyedPublisherEndsItsStreams) {
  TestLoop loop;
  loop.run(publisherDestroyed());
}

asio::awaitable<void> newestWithInitialValue() {
  StreamPublisher<int> publisher(StreamBuffering::newest);
  auto stream = publisher.subscribe(10);
  EXPECT_EQ(co_await stream.next(), 10);
  auto lateComer = publisher.subscribe(20);
  publisher.publish(21);
  publisher.publish(22);
  EXPECT_EQ(co_await lateComer.next(), 22);
  EXPECT_EQ(co_await stream.next(), 22);
}

TEST(StreamPublisherTest, NewestStreamsStartWithTheCurrentValue) {
  TestLoop loop;
  loop.run(newestWithInitialValue());
}

// Subscribers come and go on several strands while a producer publishes: no lost wake-ups, no
// races, and the registry ends empty.
asio::awaitable<std::vector<int>> readSome(AsyncStream<int> stream, int count) {
  std::vector<int> values;
  for (int i = 0; i < count; ++i) {
    auto value = co_await stream.next();
    if (!value) break;
    values.push_back(*value);
  }
  co_return values;
}

asio::awaitable<void> churn() {
  auto executor = co_await asio::this_coro::executor;
  StreamPublisher<int> publisher;
  std::vector<std::shared_ptr<OneShot<std::vector<int>>>> readers;
  for (int r = 0; r < 8; ++r) readers.push_back(spawnTask(asio::make_strand(executor), readSome(publisher.subscribe(), 50)));
  std::thread producer([&publisher] {
    for (int i = 0; i < 100; ++i) publisher.publish(i);
  });
  producer.join();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  for (auto& reader : readers) EXPECT_EQ(co_await reader->wait(), expected);
  co_await eventually([&] { return publisher.subscriberCount() == 0; });
}

TEST(StreamPublisherTest, SubscribersOnSeveralStrandsReadConcurrentlyAndLeaveCleanly) {
  TestLoop loop;
  loop.run(churn());
}

}  // namespace
}  // namespace wayferry

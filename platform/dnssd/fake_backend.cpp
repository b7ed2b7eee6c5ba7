#include "platform/dnssd/fake_backend.hpp"

#include <stdexcept>

#include "platform/dnssd/reply_queue.hpp"

namespace wayferry::dnssd {

struct FakeBackend::State {
  mutable std::mutex mutex;
  std::vector<ServiceCall> services;
  std::vector<RegisterReplyHandler> serviceHandlers;
  std::vector<std::shared_ptr<ReplyQueue>> serviceQueues;
  std::vector<ConnectionCall> connections;
  std::vector<std::shared_ptr<ReplyQueue>> connectionQueues;
  std::vector<RecordCall> records;
  std::vector<RecordReplyHandler> recordHandlers;
  std::vector<BrowseCall> browses;
  std::vector<BrowseReplyHandler> browseHandlers;
  std::vector<std::shared_ptr<ReplyQueue>> browseQueues;
  std::vector<ResolveCall> resolves;
  std::vector<ResolveReplyHandler> resolveHandlers;
  std::vector<std::shared_ptr<ReplyQueue>> resolveQueues;
  std::vector<Call> calls;
  std::deque<Outcome> registerServiceOutcomes, createConnectionOutcomes, browseOutcomes, resolveOutcomes;
  std::deque<ErrorCode> registerRecordResults, setDispatchQueueResults;
  std::optional<ErrorCode> autoService, autoRecord;
  std::size_t refused = 0;

  template <typename T>
  static T next(std::deque<T>& queue, T fallback) {
    if (queue.empty()) return fallback;
    T value = queue.front();
    queue.pop_front();
    return value;
  }

  void pushServiceReply(std::size_t index, ErrorCode code) {
    const auto& call = services[index];
    RegisterReply reply{0, code, call.name, call.type, call.domain};
    serviceQueues[index]->push([handler = serviceHandlers[index], reply = std::move(reply)] { handler(reply); });
  }

  void pushRecordReply(std::size_t index, ErrorCode code) {
    recordQueue(index)->push([handler = recordHandlers[index], code] { handler(0, code); });
  }

  const std::shared_ptr<ReplyQueue>& recordQueue(std::size_t index) const {
    return connectionQueues[records[index].connection];
  }
};

namespace {

class FakeReference final : public Reference {
public:
  enum class Kind { service, connection, browse, resolve };
  FakeReference(std::weak_ptr<FakeBackend::State> state, Kind kind, std::size_t index,
                std::shared_ptr<ReplyQueue> queue)
      : state_(std::move(state)), kind_(kind), index_(index), queue_(std::move(queue)) {}

  ~FakeReference() override {
    queue_->close();
    auto state = state_.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->calls.push_back(FakeBackend::Call::release);
    switch (kind_) {
      case Kind::service: state->services[index_].released = true; break;
      case Kind::connection: state->connections[index_].released = true; break;
      case Kind::browse: state->browses[index_].released = true; break;
      case Kind::resolve: state->resolves[index_].released = true; break;
    }
  }

  ErrorCode setDispatchQueue(asio::any_io_executor executor) override {
    auto state = state_.lock();
    if (!state) return error::badReference;
    std::lock_guard lock(state->mutex);
    state->calls.push_back(FakeBackend::Call::setDispatchQueue);
    const ErrorCode result = FakeBackend::State::next(state->setDispatchQueueResults, error::noError);
    if (result != error::noError) return result;
    if (!queue_->bind(std::move(executor))) return error::badParam;
    switch (kind_) {
      case Kind::service: state->services[index_].bound = true; break;
      case Kind::connection: state->connections[index_].bound = true; break;
      case Kind::browse: state->browses[index_].bound = true; break;
      case Kind::resolve: state->resolves[index_].bound = true; break;
    }
    return error::noError;
  }

  Kind kind() const { return kind_; }
  std::size_t index() const { return index_; }

private:
  std::weak_ptr<FakeBackend::State> state_;
  Kind kind_;
  std::size_t index_;
  std::shared_ptr<ReplyQueue> queue_;
};

}  // namespace

FakeBackend::FakeBackend() : state_(std::make_shared<State>()) {}
FakeBackend::~FakeBackend() = default;

void FakeBackend::scriptRegisterService(Outcome outcome) {
  std::lock_guard lock(state_->mutex);
  state_->registerServiceOutcomes.push_back(outcome);
}

void FakeBackend::scriptCreateConnection(Outcome outcome) {
  std::lock_guard lock(state_->mutex);
  state_->createConnectionOutcomes.push_back(outcome);
}

void FakeBackend::scriptRegisterRecord(ErrorCode result) {
  std::lock_guard lock(state_->mutex);
  state_->registerRecordResults.push_back(result);
}

void FakeBackend::scriptSetDispatchQueue(ErrorCode result) {
  std::lock_guard lock(state_->mutex);
  state_->setDispatchQueueResults.push_back(result);
}

void FakeBackend::scriptBrowse(Outcome outcome) {
  std::lock_guard lock(state_->mutex);
  state_->browseOutcomes.push_back(outcome);
}

void FakeBackend::scriptResolve(Outcome outcome) {
  std::lock_guard lock(state_->mutex);
  state_->resolveOutcomes.push_back(outcome);
}

void FakeBackend::autoReplyServices(std::optional<ErrorCode> code) {
  std::lock_guard lock(state_->mutex);
  state_->autoService = code;
}

void FakeBackend::autoReplyRecords(std::optional<ErrorCode> code) {
  std::lock_guard lock(state_->mutex);
  state_->autoRecord = code;
}

void FakeBackend::replyToService(std::size_t index, ErrorCode code) {
  std::lock_guard lock(state_->mutex);
  if (index >= state_->services.size()) throw std::out_of_range("no such service registration");
  if (state_->services[index].released) {
    ++state_->refused;
    return;
  }
  state_->pushServiceReply(index, code);
}

void FakeBackend::replyToRecord(std::size_t index, ErrorCode code) {
  std::lock_guard lock(state_->mutex);
  if (index >= state_->records.size()) throw std::out_of_range("no such record registration");
  if (state_->connections[state_->records[index].connection].released) {
    ++state_->refused;
    return;
  }
  state_->pushRecordReply(index, code);
}

void FakeBackend::browserState(std::size_t index, BrowserState browserState, ErrorCode code) {
  std::lock_guard lock(state_->mutex);
  if (index >= state_->browses.size()) throw std::out_of_range("no such browser");
  if (state_->browses[index].released) {
    ++state_->refused;
    return;
  }
  BrowseReply reply;
  reply.kind = BrowseReply::Kind::state;
  reply.state = browserState;
  reply.error = code;
  state_->browseQueues[index]->push(
      [handler = state_->browseHandlers[index], reply = std::move(reply)] { handler(reply); });
}

void FakeBackend::browserResults(std::size_t index, std::vector<BrowseResult> results) {
  std::lock_guard lock(state_->mutex);
  if (index >= state_->browses.size()) throw std::out_of_range("no such browser");
  if (state_->browses[index].released) {
    ++state_->refused;
    return;
  }
  BrowseReply reply;
  reply.kind = BrowseReply::Kind::results;
  reply.results = std::move(results);
  state_->browseQueues[index]->push(
      [handler = state_->browseHandlers[index], reply = std::move(reply)] { handler(reply); });
}

void FakeBackend::replyToResolve(std::size_t index, ResolveReply reply) {
  std::lock_guard lock(state_->mutex);
  if (index >= state_->resolves.size()) throw std::out_of_range("no such resolve");
  if (state_->resolves[index].released) {
    ++state_->refused;
    return;
  }
  state_->resolveQueues[index]->push(
      [handler = state_->resolveHandlers[index], reply = std::move(reply)] { handler(reply); });
}

std::vector<FakeBackend::BrowseCall> FakeBackend::browses() const {
  std::lock_guard lock(state_->mutex);
  return state_->browses;
}

std::vector<FakeBackend::ResolveCall> FakeBackend::resolves() const {
  std::lock_guard lock(state_->mutex);
  return state_->resolves;
}

std::vector<FakeBackend::ServiceCall> FakeBackend::services() const {
  std::lock_guard lock(state_->mutex);
  return state_->services;
}

std::vector<FakeBackend::ConnectionCall> FakeBackend::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::vector<FakeBackend::RecordCall> FakeBackend::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<FakeBackend::Call> FakeBackend::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::size_t FakeBackend::liveReferences() const {
  std::lock_guard lock(state_->mutex);
  std::size_t live = 0;
  for (const auto& s : state_->services) live += s.released ? 0 : 1;
  for (const auto& c : state_->connections) live += c.released ? 0 : 1;
  for (const auto& b : state_->browses) live += b.released ? 0 : 1;
  for (const auto& r : state_->resolves) live += r.released ? 0 : 1;
  return live;
}

std::size_t FakeBackend::repliesRefused() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

ReferenceResult FakeBackend::registerService(Flags flags, std::uint32_t interfaceIndex, std::string name,
                                             std::string type, std::string domain, std::string host, std::uint16_t port,
                                             std::vector<std::uint8_t> txt, RegisterReplyHandler reply) {
  std::lock_guard lock(state_->mutex);
  state_->calls.push_back(Call::registerService);
  const Outcome outcome = State::next(state_->registerServiceOutcomes, Outcome{});
  if (outcome.result != error::noError) return {outcome.result, nullptr};
  if (outcome.noReference) return {error::noError, nullptr};
  const std::size_t index = state_->services.size();
  state_->services.push_back(ServiceCall{flags, interfaceIndex, std::move(name), std::move(type), std::move(domain),
                                         std::move(host), port, std::move(txt)});
  state_->serviceHandlers.push_back(std::move(reply));
  auto queue = std::make_shared<ReplyQueue>();
  state_->serviceQueues.push_back(queue);
  if (state_->autoService) state_->pushServiceReply(index, *state_->autoService);
  return {error::noError, std::make_unique<FakeReference>(state_, FakeReference::Kind::service, index, queue)};
}

ReferenceResult FakeBackend::createConnection() {
  std::lock_guard lock(state_->mutex);
  state_->calls.push_back(Call::createConnection);
  const Outcome outcome = State::next(state_->createConnectionOutcomes, Outcome{});
  if (outcome.result != error::noError) return {outcome.result, nullptr};
  if (outcome.noReference) return {error::noError, nullptr};
  const std::size_t index = state_->connections.size();
  state_->connections.push_back(ConnectionCall{});
  auto queue = std::make_shared<ReplyQueue>();
  state_->connectionQueues.push_back(queue);
  return {error::noError, std::make_unique<FakeReference>(state_, FakeReference::Kind::connection, index, queue)};
}

ErrorCode FakeBackend::registerRecord(Reference& connection, Flags flags, std::uint32_t interfaceIndex,
                                      std::string fullName, std::uint16_t recordType, std::uint16_t recordClass,
                                      std::vector<std::uint8_t> data, std::uint32_t ttl, RecordReplyHandler reply) {
  auto* fake = dynamic_cast<FakeReference*>(&connection);
  std::lock_guard lock(state_->mutex);
  state_->calls.push_back(Call::registerRecord);
  if (!fake || fake->kind() != FakeReference::Kind::connection) return error::badReference;
  const ErrorCode result = State::next(state_->registerRecordResults, error::noError);
  if (result != error::noError) return result;
  const std::size_t index = state_->records.size();
  state_->records.push_back(RecordCall{fake->index(), flags, interfaceIndex, std::move(fullName), recordType,
                                       recordClass, std::move(data), ttl});
  state_->recordHandlers.push_back(std::move(reply));
  if (state_->autoRecord) state_->pushRecordReply(index, *state_->autoRecord);
  return error::noError;
}

ReferenceResult FakeBackend::browse(std::string type, std::string domain, BrowseReplyHandler reply) {
  std::lock_guard lock(state_->mutex);
  state_->calls.push_back(Call::browse);
  const Outcome outcome = State::next(state_->browseOutcomes, Outcome{});
  if (outcome.result != error::noError) return {outcome.result, nullptr};
  if (outcome.noReference) return {error::noError, nullptr};
  const std::size_t index = state_->browses.size();
  state_->browses.push_back(BrowseCall{std::move(type), std::move(domain)});
  state_->browseHandlers.push_back(std::move(reply));
  auto queue = std::make_shared<ReplyQueue>();
  state_->browseQueues.push_back(queue);
  return {error::noError, std::make_unique<FakeReference>(state_, FakeReference::Kind::browse, index, queue)};
}

ReferenceResult FakeBackend::resolve(std::uint32_t interfaceIndex, std::string name, std::string type,
                                     std::string domain, ResolveReplyHandler reply) {
  std::lock_guard lock(state_->mutex);
  state_->calls.push_back(Call::resolve);
  const Outcome outcome = State::next(state_->resolveOutcomes, Outcome{});
  if (outcome.result != error::noError) return {outcome.result, nullptr};
  if (outcome.noReference) return {error::noError, nullptr};
  const std::size_t index = state_->resolves.size();
  state_->resolves.push_back(ResolveCall{interfaceIndex, std::move(name), std::move(type), std::move(domain)});
  state_->resolveHandlers.push_back(std::move(reply));
  auto queue = std::make_shared<ReplyQueue>();
  state_->resolveQueues.push_back(queue);
  return {error::noError, std::make_unique<FakeReference>(state_, FakeReference::Kind::resolve, index, queue)};
}

}  // namespace wayferry::dnssd

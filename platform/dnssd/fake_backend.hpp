#pragma once
// An in-process DNS-SD backend for unit tests. It records every call with its arguments, answers
// each call with the result the test scripted, and replies when and how the test says: success, an
// error code, or never; browsers report the states and results the test gives them. Replies follow the layer's contract (held until bound, none after release);
// a reply the test asks for on a released reference is counted in `repliesRefused()` instead.
// Thread-safe.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/dnssd/dnssd.hpp"

namespace wayferry::dnssd {

class ReplyQueue;

class FakeBackend final : public Backend {
public:
  struct ServiceCall {
    Flags flags;
    std::uint32_t interfaceIndex;
    std::string name, type, domain, host;
    std::uint16_t port;
    std::vector<std::uint8_t> txt;
    bool bound = false;
    bool released = false;
  };
  struct ConnectionCall {
    bool bound = false;
    bool released = false;
  };
  struct RecordCall {
    std::size_t connection;  // index into connections()
    Flags flags;
    std::uint32_t interfaceIndex;
    std::string fullName;
    std::uint16_t recordType, recordClass;
    std::vector<std::uint8_t> data;
    std::uint32_t ttl;
  };
  struct BrowseCall {
    std::string type, domain;
    bool bound = false;
    bool released = false;
  };
  struct ResolveCall {
    std::uint32_t interfaceIndex;
    std::string name, type, domain;
    bool bound = false;
    bool released = false;
  };
  enum class Call { registerService, createConnection, registerRecord, setDispatchQueue, release, browse, resolve };

  // What a call returns. `noReference` makes a zero-result call return no reference.
  struct Outcome {
    ErrorCode result = error::noError;
    bool noReference = false;
  };

  FakeBackend();
  ~FakeBackend() override;

  // The next call of that kind returns this outcome (queued, first in first out). The default is
  // success with a reference.
  void scriptRegisterService(Outcome outcome);
  void scriptCreateConnection(Outcome outcome);
  void scriptRegisterRecord(ErrorCode result);
  void scriptSetDispatchQueue(ErrorCode result);
  void scriptBrowse(Outcome outcome);
  void scriptResolve(Outcome outcome);

  // Automatic replies: when set, every new registration gets this reply as soon as it is made.
  // Unset (the default), nothing replies until the test calls replyToService/replyToRecord.
  void autoReplyServices(std::optional<ErrorCode> code);
  void autoReplyRecords(std::optional<ErrorCode> code);

  // Replies to the registration at that index (in call order).
  void replyToService(std::size_t index, ErrorCode code);
  void replyToRecord(std::size_t index, ErrorCode code);
  // Reports of the browser at that index (in call order): a state, or its complete result list.
  void browserState(std::size_t index, BrowserState state, ErrorCode code = error::noError);
  void browserResults(std::size_t index, std::vector<BrowseResult> results);
  // Answers the resolve at that index (in call order).
  void replyToResolve(std::size_t index, ResolveReply reply);

  std::vector<ServiceCall> services() const;
  std::vector<ConnectionCall> connections() const;
  std::vector<RecordCall> records() const;
  std::vector<BrowseCall> browses() const;
  std::vector<ResolveCall> resolves() const;
  std::vector<Call> calls() const;
  // References (registrations, connections, browsers, resolves) not yet released.
  std::size_t liveReferences() const;
  std::size_t repliesRefused() const;

  ReferenceResult registerService(Flags flags, std::uint32_t interfaceIndex, std::string name, std::string type,
                                  std::string domain, std::string host, std::uint16_t port,
                                  std::vector<std::uint8_t> txt, RegisterReplyHandler reply) override;
  ReferenceResult createConnection() override;
  ErrorCode registerRecord(Reference& connection, Flags flags, std::uint32_t interfaceIndex, std::string fullName,
                           std::uint16_t recordType, std::uint16_t recordClass, std::vector<std::uint8_t> data,
                           std::uint32_t ttl, RecordReplyHandler reply) override;
  ReferenceResult browse(std::string type, std::string domain, BrowseReplyHandler reply) override;
  ReferenceResult resolve(std::uint32_t interfaceIndex, std::string name, std::string type, std::string domain,
                          ResolveReplyHandler reply) override;

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace wayferry::dnssd

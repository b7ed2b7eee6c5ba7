#include "kit/bridge/forwarding/datagram_port_forwarder.hpp"

#include "kit/bridge/bridge_status.hpp"
#include "kit/core/numeric_host.hpp"

#include <asio/redirect_error.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace wayferry {
namespace {

BridgeError socketFailure(const std::string& step, int error) {
  return BridgeError::forwardingFailed("Could not " + step + " (errno " + std::to_string(error) + ").");
}

bool transient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The getaddrinfo result code behind one of asio's resolver errors.
int addrinfoCode(const std::error_code& ec) {
  if (ec == asio::error::host_not_found) return EAI_NONAME;
  if (ec == asio::error::host_not_found_try_again) return EAI_AGAIN;
  if (ec == asio::error::no_recovery) return EAI_FAIL;
  if (ec == asio::error::invalid_argument) return EAI_BADFLAGS;
  if (ec == asio::error::address_family_not_supported) return EAI_FAMILY;
  if (ec == asio::error::no_memory) return EAI_MEMORY;
  if (ec == asio::error::service_not_found) return EAI_SERVICE;
  if (ec == asio::error::socket_type_not_supported) return EAI_SOCKTYPE;
  return EAI_SYSTEM;
}

// Anonymous memory that is only reserved: a page becomes resident when something is written to it.
class ReservedMemory {
public:
  explicit ReservedMemory(std::size_t size)
      : size_(size), data_(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                                  -1, 0)) {
    if (data_ == MAP_FAILED) throw std::bad_alloc();
  }
  ~ReservedMemory() { ::munmap(data_, size_); }
  ReservedMemory(const ReservedMemory&) = delete;
  ReservedMemory& operator=(const ReservedMemory&) = delete;
  char* data() const { return static_cast<char*>(data_); }

private:
  std::size_t size_;
  void* data_;
};

}  // namespace

// The receive and send vectors of one read event. Slot i of the receive area holds datagram i.
struct DatagramPortForwarder::Batch {
  static constexpr std::size_t kSlots = kDatagramsPerEvent;

  Batch() : area(kSlots * kMaximumDatagram) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      slots[i] = {area.data() + i * kMaximumDatagram, kMaximumDatagram};
      received[i].msg_hdr.msg_iov = &slots[i];
      received[i].msg_hdr.msg_iovlen = 1;
      received[i].msg_hdr.msg_name = &sources[i];
    }
  }

  bool whole(int i) const { return (received[i].msg_hdr.msg_flags & MSG_TRUNC) == 0; }
  std::size_t length(int i) const { return received[i].msg_len; }
  // The sender's address bytes, as the receive returned them.
  std::string source(int i) const {
    return std::string(reinterpret_cast<const char*>(&sources[i]),
                       std::min<std::size_t>(received[i].msg_hdr.msg_namelen, sizeof(sockaddr_in)));
  }
  bool sameSource(int a, int b) const {
    return received[a].msg_hdr.msg_namelen == received[b].msg_hdr.msg_namelen &&
           std::memcmp(&sources[a], &sources[b], std::min<std::size_t>(received[a].msg_hdr.msg_namelen,
                                                                       sizeof(sockaddr_in))) == 0;
  }
  // Puts received datagram `slot` at position `at` of the send vector, addressed to `to` (or to the
  // connected peer when `to` is null).
  void stage(int at, int slot, const std::string* to) {
    outgoing[at] = {slots[slot].iov_base, length(slot)};
    msghdr& header = sending[at].msg_hdr;
    header = msghdr{};
    header.msg_iov = &outgoing[at];
    header.msg_iovlen = 1;
    if (to) {
      header.msg_name = const_cast<char*>(to->data());
      header.msg_namelen = static_cast<socklen_t>(to->size());
    }
    sending[at].msg_len = 0;
  }
  // How many of the first `count` staged datagrams went out whole, in order.
  int sentWhole(int sent, int count) const {
    int whole = 0;
    while (whole < sent && whole < count && sending[whole].msg_len == outgoing[whole].iov_len) ++whole;
    return whole;
  }

  ReservedMemory area;
  std::array<iovec, kSlots> slots{};
  std::array<sockaddr_in, kSlots> sources{};
  std::array<mmsghdr, kSlots> received{};
  std::array<iovec, kSlots> outgoing{};
  std::array<mmsghdr, kSlots> sending{};
};

std::shared_ptr<DatagramPortForwarder> DatagramPortForwarder::make(asio::any_io_executor executor,
                                                                   std::shared_ptr<TimeSource> time,
                                                                   Options options) {
  return std::make_shared<DatagramPortForwarder>(Private{}, std::move(executor), std::move(time), options);
}

DatagramPortForwarder::DatagramPortForwarder(Private, asio::any_io_executor executor, std::shared_ptr<TimeSource> time,
                                             Options options)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      time_(std::move(time)),
      options_(options),
      resolver_(strand_),
      flowCount_(options.flowCount ? options.flowCount : std::make_shared<std::atomic<std::size_t>>(0)),
      batch_(std::make_unique<Batch>()) {}

// Closing the descriptors cancels their waits; the handlers find the forwarder gone.
DatagramPortForwarder::~DatagramPortForwarder() {
  timer_.cancel();
  stop();
}

asio::awaitable<void> DatagramPortForwarder::apply(std::vector<std::int64_t> ports, std::string remoteHost,
                                                   std::string localAddress) {
  auto self = shared_from_this();
  co_await asio::co_spawn(strand_, self->applyBody(std::move(ports), std::move(remoteHost), std::move(localAddress)),
                          asio::use_awaitable);
}

asio::awaitable<std::vector<std::int64_t>> DatagramPortForwarder::activePorts() {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, self->activePortsBody(), asio::use_awaitable);
}

asio::awaitable<void> DatagramPortForwarder::stopAll() {
  auto self = shared_from_this();
  co_await asio::co_spawn(strand_, self->stopAllBody(), asio::use_awaitable);
}

asio::awaitable<std::vector<std::int64_t>> DatagramPortForwarder::activePortsBody() {
  std::vector<std::int64_t> ports;
  for (const auto& [port, binding] : bindings_) ports.push_back(port);
  co_return ports;
}

asio::awaitable<void> DatagramPortForwarder::stopAllBody() {
  auto guard = co_await order_.scoped();
  stop();
}

// 1. a new remote host or local address rebuilds everything; 2. record both; 3. unbind ports no
// longer listed; 4. an empty list ends here; 5. resolve the device; 6. bind the listed ports that
// are not bound yet; 7. start the sweep. Any failure stops all UDP forwarding.
asio::awaitable<void> DatagramPortForwarder::applyBody(std::vector<std::int64_t> ports, std::string remoteHost,
                                                       std::string localAddress) {
  auto guard = co_await order_.scoped();
  if (!host_ || *host_ != remoteHost || !localAddress_ || *localAddress_ != localAddress) stop();
  host_ = remoteHost;
  localAddress_ = localAddress;

  std::vector<std::int64_t> unwanted;
  for (const auto& [port, binding] : bindings_) {
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) unwanted.push_back(port);
  }
  for (auto port : unwanted) unbind(port);
  if (ports.empty()) co_return;

  std::exception_ptr failure;
  in_addr remote{};
  try {
    remote = co_await resolveIPv4(remoteHost);
    for (auto port : ports) {
      if (!bindings_.contains(port)) bind(port, localAddress, remote);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    stop();
    std::rethrow_exception(failure);
  }
  startSweepTimer();
}

// A dotted-decimal address is taken as its four values; another numeric form is refused (name
// resolution would read it as another address); anything else is looked up (IPv4 only) without
// holding up the strand.
asio::awaitable<in_addr> DatagramPortForwarder::resolveIPv4(std::string host) {
  in_addr address{};
  if (const auto octets = decimalIPv4(host)) {
    std::memcpy(&address.s_addr, octets->data(), sizeof address.s_addr);
    co_return address;
  }
  if (isAmbiguousNumericHost(host)) throw BridgeError::forwardingFailed("Invalid device IPv4 address.");
  std::error_code ec;
  auto results = co_await resolver_.async_resolve(asio::ip::udp::v4(), host, "", asio::ip::resolver_base::flags(),
                                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec || results.empty()) {
    const int code = ec ? addrinfoCode(ec) : 0;
    throw BridgeError::forwardingFailed("Could not resolve the device's IPv4 address (DNS error " +
                                        std::to_string(code) + ").");
  }
  const auto v4 = results.begin()->endpoint().address().to_v4().to_bytes();
  std::memcpy(&address.s_addr, v4.data(), sizeof address.s_addr);
  co_return address;
}

int DatagramPortForwarder::makeUDPSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) throw socketFailure("create UDP socket", errno);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    throw socketFailure("configure UDP socket", error);
  }
  return fd;
}

void DatagramPortForwarder::bind(std::int64_t port, const std::string& localAddress, in_addr remoteAddress) {
  if (port < 1 || port > 65535) throw BridgeError::forwardingFailed("Invalid UDP port.");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1) {
    throw BridgeError::forwardingFailed("Invalid local IPv4 address.");
  }

  const int fd = makeUDPSocket();
  const int reuse = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    const int error = errno;
    ::close(fd);
    throw socketFailure("configure UDP address reuse", error);
  }
  if (options_.sharePorts && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse, sizeof reuse) != 0) {
    const int error = errno;
    ::close(fd);
    throw socketFailure("configure UDP address reuse", error);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int error = errno;
    ::close(fd);
    throw socketFailure("bind UDP port " + std::to_string(port), error);
  }

  Binding binding{++nextID_, asio::posix::stream_descriptor(strand_), {}, {}};
  binding.remote.sin_family = AF_INET;
  binding.remote.sin_port = local.sin_port;
  binding.remote.sin_addr = remoteAddress;
  std::error_code ec;
  binding.socket.assign(fd, ec);
  if (ec) {
    ::close(fd);
    throw socketFailure("configure UDP socket", ec.value());
  }
  auto& stored = bindings_.insert_or_assign(port, std::move(binding)).first->second;
  awaitClients(stored, port);
}

void DatagramPortForwarder::awaitClients(Binding& binding, std::int64_t port) {
  std::weak_ptr<DatagramPortForwarder> weak = shared_from_this();
  binding.socket.async_wait(asio::posix::stream_descriptor::wait_read,
                            [weak, port, id = binding.id](std::error_code ec) {
                              auto self = weak.lock();
                              if (!self || ec) return;
                              self->readFromClients(port, id);
                            });
}

void DatagramPortForwarder::awaitReplies(Flow& flow, std::int64_t port, const std::string& client) {
  std::weak_ptr<DatagramPortForwarder> weak = shared_from_this();
  flow.socket.async_wait(asio::posix::stream_descriptor::wait_read,
                         [weak, port, client, id = flow.id](std::error_code ec) {
                           auto self = weak.lock();
                           if (!self || ec) return;
                           self->readReplies(port, client, id);
                         });
}

// Receives up to 64 waiting datagrams into the batch with one call: their count, or -1 with errno.
// No second call looks for more: arming the wait again polls the socket, so datagrams left after a
// full batch, or that came meanwhile, raise the next read event at once.
int DatagramPortForwarder::receiveBatch(int fd) {
  for (auto& message : batch_->received) {
    message.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    message.msg_hdr.msg_flags = 0;
    message.msg_len = 0;
  }
  return ::recvmmsg(fd, batch_->received.data(), kDatagramsPerEvent, MSG_DONTWAIT, nullptr);
}

// A read event of a bound socket: up to 64 datagrams, each passed on through its client's flow.
// The datagrams of one client go out together, in the order they came.
void DatagramPortForwarder::readFromClients(std::int64_t port, std::uint64_t id) {
  auto it = bindings_.find(port);
  if (it == bindings_.end() || it->second.id != id) return;
  Binding& binding = it->second;
  const int received = receiveBatch(binding.socket.native_handle());
  if (received < 0 && !transient(errno)) {
    unbind(port);
    return;
  }
  Batch& batch = *batch_;
  std::array<bool, kDatagramsPerEvent> taken{};
  std::array<int, kDatagramsPerEvent> members{};
  for (int first = 0; first < received; ++first) {
    if (taken[first]) continue;
    int count = 0;
    for (int i = first; i < received; ++i) {
      if (taken[i] || !batch.sameSource(i, first)) continue;
      taken[i] = true;
      // A datagram that did not fit is not passed on in part.
      if (batch.whole(i)) members[count++] = i;
    }
    if (count > 0) forwardToDevice(port, binding, batch.source(first), members.data(), count);
  }
  awaitClients(binding, port);
}

// Sends the client's datagrams `members` (slots of the batch, in order) through its flow. A flow
// that cannot be opened costs the datagram that asked for it; a send that fails closes the flow and
// loses that datagram, and the next one opens a new flow.
void DatagramPortForwarder::forwardToDevice(std::int64_t port, Binding& binding, const std::string& client,
                                            const int* members, int count) {
  Batch& batch = *batch_;
  int next = 0;
  while (next < count) {
    Flow* flow = nullptr;
    auto found = binding.flows.find(client);
    if (found != binding.flows.end()) {
      flow = &found->second;
    } else {
      try {
        flow = openFlow(port, client);
      } catch (const BridgeError&) {
        flow = nullptr;
      }
      if (!flow) {
        ++next;
        continue;
      }
    }
    flow->lastActivity = time_->now();
    const int asked = count - next;
    for (int i = 0; i < asked; ++i) batch.stage(i, members[next + i], nullptr);
    const int sent = ::sendmmsg(flow->socket.native_handle(), batch.sending.data(), static_cast<unsigned>(asked),
                                MSG_NOSIGNAL);
    const int whole = batch.sentWhole(sent, asked);
    if (whole == asked) return;
    closeFlow(port, client);
    // Datagram `whole` failed; any after it in the same call went out already.
    next += std::max(whole + 1, sent);
  }
}

// A read event of a flow socket: up to 64 replies, sent to the client from the bound socket with
// one call.
void DatagramPortForwarder::readReplies(std::int64_t port, const std::string& client, std::uint64_t id) {
  auto binding = bindings_.find(port);
  if (binding == bindings_.end()) return;
  auto it = binding->second.flows.find(client);
  if (it == binding->second.flows.end() || it->second.id != id) return;
  Flow& flow = it->second;
  const int received = receiveBatch(flow.socket.native_handle());
  if (received < 0 && !transient(errno)) {
    closeFlow(port, client);
    return;
  }
  if (received > 0) {
    flow.lastActivity = time_->now();
    Batch& batch = *batch_;
    int asked = 0;
    for (int i = 0; i < received; ++i) {
      if (batch.whole(i)) batch.stage(asked++, i, &client);
    }
    if (asked > 0) {
      const int sent = ::sendmmsg(binding->second.socket.native_handle(), batch.sending.data(),
                                  static_cast<unsigned>(asked), MSG_NOSIGNAL);
      if (batch.sentWhole(sent, asked) != asked) {
        closeFlow(port, client);
        return;
      }
    }
  }
  awaitReplies(flow, port, client);
}

// Creates nothing when the port is not bound or 256 flows exist; throws when the flow socket
// cannot be made or connected.
DatagramPortForwarder::Flow* DatagramPortForwarder::openFlow(std::int64_t port, const std::string& client) {
  auto binding = bindings_.find(port);
  if (binding == bindings_.end()) return nullptr;
  // A place under the cap is taken first, and given back if the flow is not made.
  if (!takeFlow()) return nullptr;
  int fd = -1;
  try {
    fd = makeUDPSocket();
  } catch (...) {
    releaseFlows(1);
    throw;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&binding->second.remote), sizeof(sockaddr_in)) != 0) {
    const int error = errno;
    ::close(fd);
    releaseFlows(1);
    throw socketFailure("connect UDP flow", error);
  }
  Flow flow{++nextID_, asio::posix::stream_descriptor(strand_), time_->now()};
  std::error_code ec;
  flow.socket.assign(fd, ec);
  if (ec) {
    ::close(fd);
    releaseFlows(1);
    throw socketFailure("configure UDP socket", ec.value());
  }
  auto& stored = binding->second.flows.insert_or_assign(client, std::move(flow)).first->second;
  awaitReplies(stored, port, client);
  return &stored;
}

void DatagramPortForwarder::closeFlow(std::int64_t port, const std::string& client) {
  auto binding = bindings_.find(port);
  if (binding == bindings_.end()) return;
  if (binding->second.flows.erase(client) > 0) releaseFlows(1);
}

bool DatagramPortForwarder::takeFlow() {
  if (options_.load) options_.load->fetch_add(1, std::memory_order_relaxed);
  if (flowCount_->fetch_add(1) < kMaximumFlows) return true;
  releaseFlows(1);
  return false;
}

void DatagramPortForwarder::releaseFlows(std::size_t count) {
  flowCount_->fetch_sub(count);
  if (options_.load) options_.load->fetch_sub(count, std::memory_order_relaxed);
}

void DatagramPortForwarder::unbind(std::int64_t port) {
  auto it = bindings_.find(port);
  if (it == bindings_.end()) return;
  releaseFlows(it->second.flows.size());
  bindings_.erase(it);
}

void DatagramPortForwarder::stop() {
  std::size_t flows = 0;
  for (const auto& [port, binding] : bindings_) flows += binding.flows.size();
  releaseFlows(flows);
  bindings_.clear();
  timer_.cancel();
  sweeping_ = false;
}

void DatagramPortForwarder::startSweepTimer() {
  if (sweeping_) return;
  sweeping_ = true;
  scheduleSweep(++sweepID_);
}

void DatagramPortForwarder::scheduleSweep(std::uint64_t sweepID) {
  std::weak_ptr<DatagramPortForwarder> weak = shared_from_this();
  timer_ = time_->schedule(options_.sweepInterval, [weak, sweepID] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->strand_, [weak, sweepID] {
      auto self = weak.lock();
      if (!self || !self->sweeping_ || self->sweepID_ != sweepID) return;
      self->sweepIdleFlows();
      self->scheduleSweep(sweepID);
    });
  });
}

void DatagramPortForwarder::sweepIdleFlows() {
  const auto now = time_->now();
  for (auto& [port, binding] : bindings_) {
    for (auto it = binding.flows.begin(); it != binding.flows.end();) {
      if (now - it->second.lastActivity >= options_.idleLimit) {
        it = binding.flows.erase(it);
        releaseFlows(1);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace wayferry

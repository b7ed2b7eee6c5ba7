#include "kit/bridge/forwarding/datagram_port_forwarder.hpp"

#include "kit/bridge/bridge_status.hpp"

#include <asio/redirect_error.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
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

std::string addressBytes(const sockaddr_storage& address, socklen_t length) {
  return std::string(reinterpret_cast<const char*>(&address), length);
}

}  // namespace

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
      buffer_(kMaximumDatagram) {}

// Closing the descriptors cancels their waits; the handlers find the forwarder gone.
DatagramPortForwarder::~DatagramPortForwarder() { timer_.cancel(); }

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

// A dotted IPv4 address is taken as it is; anything else is looked up (IPv4 only) without
// holding up the strand.
asio::awaitable<in_addr> DatagramPortForwarder::resolveIPv4(std::string host) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) co_return address;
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

// A read event of a bound socket: up to 64 datagrams, each passed on through its client's flow.
void DatagramPortForwarder::readFromClients(std::int64_t port, std::uint64_t id) {
  auto it = bindings_.find(port);
  if (it == bindings_.end() || it->second.id != id) return;
  for (int i = 0; i < kDatagramsPerEvent; ++i) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof(sockaddr_in);
    const ssize_t n = ::recvfrom(it->second.socket.native_handle(), buffer_.data(), buffer_.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (transient(errno)) break;
      unbind(port);
      return;
    }
    const std::string client = addressBytes(from, std::min<socklen_t>(fromLength, sizeof(sockaddr_in)));
    Flow* flow = nullptr;
    auto found = it->second.flows.find(client);
    if (found != it->second.flows.end()) {
      flow = &found->second;
    } else {
      try {
        flow = openFlow(port, client);
      } catch (const BridgeError&) {
        flow = nullptr;
      }
      if (!flow) continue;
    }
    flow->lastActivity = time_->now();
    if (::send(flow->socket.native_handle(), buffer_.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
      closeFlow(port, client);
    }
  }
  awaitClients(it->second, port);
}

// A read event of a flow socket: up to 64 replies, each sent to the client from the bound socket.
void DatagramPortForwarder::readReplies(std::int64_t port, const std::string& client, std::uint64_t id) {
  auto binding = bindings_.find(port);
  if (binding == bindings_.end()) return;
  auto it = binding->second.flows.find(client);
  if (it == binding->second.flows.end() || it->second.id != id) return;
  Flow& flow = it->second;
  for (int i = 0; i < kDatagramsPerEvent; ++i) {
    const ssize_t n = ::recv(flow.socket.native_handle(), buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
      if (transient(errno)) break;
      closeFlow(port, client);
      return;
    }
    flow.lastActivity = time_->now();
    if (::sendto(binding->second.socket.native_handle(), buffer_.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(client.data()), static_cast<socklen_t>(client.size())) != n) {
      closeFlow(port, client);
      return;
    }
  }
  awaitReplies(flow, port, client);
}

// Creates nothing when the port is not bound or 256 flows exist; throws when the flow socket
// cannot be made or connected.
DatagramPortForwarder::Flow* DatagramPortForwarder::openFlow(std::int64_t port, const std::string& client) {
  auto binding = bindings_.find(port);
  if (binding == bindings_.end() || flowCount_ >= kMaximumFlows) return nullptr;
  const int fd = makeUDPSocket();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&binding->second.remote), sizeof(sockaddr_in)) != 0) {
    const int error = errno;
    ::close(fd);
    throw socketFailure("connect UDP flow", error);
  }
  Flow flow{++nextID_, asio::posix::stream_descriptor(strand_), time_->now()};
  std::error_code ec;
  flow.socket.assign(fd, ec);
  if (ec) {
    ::close(fd);
    throw socketFailure("configure UDP socket", ec.value());
  }
  auto& stored = binding->second.flows.insert_or_assign(client, std::move(flow)).first->second;
  ++flowCount_;
  awaitReplies(stored, port, client);
  return &stored;
}

void DatagramPortForwarder::closeFlow(std::int64_t port, const std::string& client) {
  auto binding = bindings_.find(port);
  if (binding == bindings_.end()) return;
  if (binding->second.flows.erase(client) > 0) --flowCount_;
}

void DatagramPortForwarder::unbind(std::int64_t port) {
  auto it = bindings_.find(port);
  if (it == bindings_.end()) return;
  flowCount_ -= it->second.flows.size();
  bindings_.erase(it);
}

void DatagramPortForwarder::stop() {
  bindings_.clear();
  flowCount_ = 0;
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
        --flowCount_;
      } else {
        ++it;
      }
    }
  }
}

}  // namespace wayferry

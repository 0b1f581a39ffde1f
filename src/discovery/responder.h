#pragma once
// The WS-Discovery target services of this process without their socket: datagram bytes in,
// answer bytes out. It holds no device state; what each announces comes from its Target, asked
// afresh for every message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace vcam::discovery {

inline constexpr std::uint16_t kPort = 3702;
inline constexpr std::string_view kGroup = "239.255.255.250";

// Larger datagrams are dropped unread.
inline constexpr std::size_t kMaxDatagram = 64 * 1024;

// What the device announces, from the server.
struct Target {
  std::string endpointReference;  // "urn:uuid:..."
  std::function<std::vector<std::string>()> scopes;
  // The device service address as a client reaching `local` (this host's address on the
  // interface a probe arrived on, or a Hello leaves by) should use it.
  std::function<std::string(const boost::asio::ip::address& local)> xaddrs;
  std::function<bool()> discoverable;
  std::function<std::int64_t()> metadataVersion;
};

// A small token bucket: `burst` at once, refilled at `perSecond`.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double burst, double perSecond) : burst_(burst), rate_(perSecond), tokens_(burst) {}
  bool take(Clock::time_point now);

 private:
  double burst_;
  double rate_;
  double tokens_;
  std::optional<Clock::time_point> last_;
};

// The MessageIDs seen in the last minute, at most kCapacity of them; the oldest go first.
class RecentIds {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 512;
  static constexpr auto kLifetime = std::chrono::minutes(1);
  static constexpr std::size_t kMaxIdLength = 256;  // longer ones are not kept, nor answered

  // True when `id` was seen within the lifetime; notes it otherwise.
  bool seen(std::string_view id, Clock::time_point now);

 private:
  struct Entry {
    std::string id;
    Clock::time_point at;
  };
  std::deque<Entry> order_;
  std::unordered_set<std::string_view> ids_;  // views into order_'s strings
};

// The read and answer buckets of each recent sender address, at most kCapacity of them: the one
// heard from least recently goes first, so the table stays small whatever the senders, and a
// sender it forgot starts again with full buckets. Keyed by address alone: a new port is free.
class SenderBudgets {
 public:
  static constexpr std::size_t kCapacity = 256;
  struct Buckets {
    TokenBucket reads;
    TokenBucket answers;
  };

  SenderBudgets(TokenBucket reads, TokenBucket answers) : fresh_{reads, answers} {}
  // The sender's buckets, made full for one not in the table; valid until the next call.
  Buckets& of(const boost::asio::ip::address& sender);

 private:
  struct AddressHash {
    std::size_t operator()(const boost::asio::ip::address& a) const;
  };
  using Order = std::list<std::pair<boost::asio::ip::address, Buckets>>;
  Buckets fresh_;
  Order order_;  // the most recent sender first
  std::unordered_map<boost::asio::ip::address, Order::iterator, AddressHash> index_;
};

// An answer to send: its bytes and where.
struct Reply {
  std::string bytes;
  boost::asio::ip::udp::endpoint to;
};

class Responder {
 public:
  using Clock = std::chrono::steady_clock;

  // Answers allowed at once and per second, after which datagrams get no answer until the
  // bucket refills; datagrams read at all are bounded by a second, wider bucket.
  static constexpr double kAnswerBurst = 64;
  static constexpr double kAnswersPerSecond = 32;
  static constexpr double kReadBurst = 512;
  static constexpr double kReadsPerSecond = 2000;
  // The same for each sender address, well inside the overall ones, so that one sender alone can
  // never empty them and a second is still read and answered.
  static constexpr double kSenderAnswerBurst = 16;
  static constexpr double kSenderAnswersPerSecond = 8;
  static constexpr double kSenderReadBurst = 256;
  static constexpr double kSenderReadsPerSecond = 100;
  // A probe more than one target matches is answered by each, in a message of its own: with
  // 1 000 cameras a probe of 450 bytes brings 1 000 answers of about 2 KB (five scopes each),
  // 2 MB, some 4 600 bytes out per byte in. So such probes have a bucket of their own, overall,
  // on top of the ones above: 4 at once, 2 a second, at most 4 MB a second out for 1 000
  // cameras, and still enough for a few clients scanning at once (each sends a probe and repeats
  // it under the same MessageID, which costs nothing). Further probes that would match more than
  // one target are dropped whole, never answered in part; a probe only one target matches uses
  // the buckets above alone.
  static constexpr double kFleetAnswerBurst = 4;
  static constexpr double kFleetAnswersPerSecond = 2;

  // `instanceId` numbers this run for AppSequence; it must grow from one start to the next. Each
  // target is a target service of its own: its own MessageNumber, all under the one InstanceId,
  // since they all started together.
  Responder(std::vector<Target> targets, std::uint32_t instanceId);
  Responder(Target target, std::uint32_t instanceId);

  // The answers to one datagram from `from` that arrived on this host's address `local`, one
  // per target it matched, appended to `out` in the order of the targets.
  void handle(std::string_view datagram, const boost::asio::ip::udp::endpoint& from,
              const boost::asio::ip::address& local, Clock::time_point now,
              std::vector<Reply>& out);
  // The first of them, or none: all there is with one target.
  std::optional<Reply> handle(std::string_view datagram, const boost::asio::ip::udp::endpoint& from,
                              const boost::asio::ip::address& local, Clock::time_point now);

  // Target `target`'s Hello leaving by `local`'s interface, and its Bye; none while it is not
  // discoverable.
  std::optional<std::string> hello(const boost::asio::ip::address& local, std::size_t target = 0);
  std::optional<std::string> bye(std::size_t target = 0);
  std::size_t size() const { return targets_.size(); }

  // Addresses a reply must never go to besides multicast ones: the interfaces' broadcasts.
  void setBroadcasts(std::vector<boost::asio::ip::address_v4> broadcasts) {
    broadcasts_ = std::move(broadcasts);
  }

 private:
  bool replyable(const boost::asio::ip::udp::endpoint& to) const;
  std::string messageId();
  std::int64_t nextMessageNumber(std::size_t target) { return ++messageNumbers_[target]; }

  std::vector<Target> targets_;
  std::uint32_t instanceId_;
  std::vector<std::int64_t> messageNumbers_;  // per target
  std::mt19937_64 random_;
  RecentIds recent_;
  TokenBucket answers_{kAnswerBurst, kAnswersPerSecond};
  TokenBucket reads_{kReadBurst, kReadsPerSecond};
  TokenBucket fleetAnswers_{kFleetAnswerBurst, kFleetAnswersPerSecond};
  SenderBudgets senders_{{kSenderReadBurst, kSenderReadsPerSecond},
                         {kSenderAnswerBurst, kSenderAnswersPerSecond}};
  std::vector<boost::asio::ip::address_v4> broadcasts_;
};

// Matching, for the responder and its tests. A probe's scope against the device's under a rule:
// the RFC 3986 rule compares scheme and authority without regard to case and the path segment
// by segment as a prefix; strcmp0 compares bytes. Any other rule matches nothing.
bool scopeMatches(std::string_view rule, std::string_view probe, std::string_view scope);

}  // namespace vcam::discovery

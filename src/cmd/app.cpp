#include "cmd/app.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <stop_token>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cmd/flags.h"
#include "cmd/fleet_configs.h"
#include "cmd/fleet_file.h"
#include "cmd/templates.h"
#include "common/log_line.h"
#include "runtime/descriptors.h"
#include "runtime/runtime.h"
#include "server/core.h"
#include "server/fleet.h"
#include "server/server.h"

namespace vcam::cli {
namespace {

// Each write is flushed at once: the console is often a pipe, and the process may end with
// _Exit, which flushes nothing.
void writeTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void out(std::string_view text) { writeTo(stdout, text); }

std::string repeat(std::string_view piece, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += piece;
  return s;
}

struct Options {
  ConfigOptions config;
  int64_t cameras = 1;      // consecutive ports from -port, each camera its own device
  int64_t firstCamera = 0;  // the number of the first, in its serial number
  std::string fleet;        // a fleet file: groups of cameras with options of their own
  bool info = false, showVersion = false;
};

inline constexpr int64_t kMaxCameras = 10000;
inline constexpr std::string_view kBadPTZMotion = "PTZ motion must be instant or physical";

// The defaults shown in the usage text are the ones ConfigOptions starts with.
void define(FlagSet& flags, Options& o) {
  ConfigOptions& c = o.config;
  flags.String("host", &c.host, c.host, "Server host address");
  flags.Int("port", &c.port, c.port, "Server port");
  flags.String("username", &c.username, c.username, "Authentication username");
  flags.String("password", &c.password, c.password, "Authentication password");
  flags.String("manufacturer", &c.manufacturer, c.manufacturer, "Device manufacturer");
  flags.String("model", &c.model, c.model, "Device model");
  flags.String("firmware", &c.firmware, c.firmware, "Firmware version");
  flags.String("serial", &c.serial, c.serial, "Serial number");
  flags.Int("profiles", &c.profiles, c.profiles, "Number of camera profiles (1-10)");
  flags.Bool("ptz", &c.ptz, c.ptz, "Enable PTZ support");
  flags.String("ptz-motion", &c.ptzMotion, c.ptzMotion,
               "How PTZ heads move: instant, or physical (at a speed, MOVING until arrival)");
  flags.Bool("imaging", &c.imaging, c.imaging, "Enable Imaging support");
  flags.Bool("events", &c.events, c.events, "Enable Events support");
  flags.Duration("motion", &c.motion, c.motion,
                 "Toggle motion on every video source this often (0: off)");
  flags.Bool("discovery", &c.discovery, c.discovery, "Answer WS-Discovery probes on UDP port 3702");
  flags.Bool("verbose", &c.verbose, c.verbose, "Log one line per HTTP request");
  flags.Bool("rtsp", &c.rtsp, c.rtsp, "Serve the RTSP streams and real snapshots");
  flags.Int("rtsp-port", &c.rtspPort, c.rtspPort, "RTSP port of the stream addresses");
  flags.Int("cameras", &o.cameras, 1,
            "Number of cameras, each its own device on the next port (1-10000)");
  flags.String("fleet", &o.fleet, "",
               "Fleet file (TOML): groups of cameras, each with options of its own");
  flags.Int("first-camera", &o.firstCamera, 0, "Number of the first camera, in its serial number");
  flags.Bool("info", &o.info, false, "Show server info and exit");
  flags.Bool("version", &o.showVersion, false, "Show version and exit");
}

std::string usageText(std::string_view program, const FlagSet& flags) {
  const std::string p(program);
  std::string u;
  u += "ONVIF Server - Virtual IP Camera Simulator\n\n";
  u += "Usage: " + p + " [options]\n\n";
  u += "Options:\n";
  u += flags.Defaults();
  u += "\nExamples:\n";
  u += "  # Start with default settings (3 profiles, PTZ enabled)\n";
  u += "  " + p + "\n\n";
  u += "  # Start with custom credentials and 5 profiles\n";
  u += "  " + p + " -username myuser -password quorbe -profiles 5\n\n";
  u += "  # Start on specific port without PTZ\n";
  u += "  " + p + " -port 9000 -ptz=false\n\n";
  u += "  # Show server information\n";
  u += "  " + p + " -info\n\n";
  return u;
}

// The blank counts are fixed; they do not follow the version's length or the emoji's width.
std::string banner() {
  const auto blanks = [](int n) { return std::string(n, ' '); };
  const std::string rule = repeat("═", 59);
  const std::string empty = "║" + blanks(59) + "║\n";
  std::string b = "\n";
  b += "╔" + rule + "╗\n";
  b += empty;
  b += "║" + blanks(5) + "🎥" + blanks(2) + "ONVIF Virtual Camera Server" + blanks(2) + "🎥" +
       blanks(18) + "║\n";
  b += empty;
  b += "║" + blanks(5) + "Simulate multi-lens IP cameras with ONVIF support" + blanks(4) + "║\n";
  b += "║" + blanks(5) + "Version: " + std::string(kVersion) + blanks(40) + "║\n";
  b += empty;
  b += "╚" + rule + "╝\n";
  return b + "\n";  // the text, then a line feed of its own
}

[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Serves until the first SIGINT or SIGTERM, then stops; never returns. `start` serves until its
// stop token is requested.
[[noreturn]] void serve(Runtime& runtime, const std::function<Error(std::stop_token)>& start) {
  // Standard output is often a pipe whose reader may go first (`vcamd | tee`); a line written then
  // must fail quietly, not end the process before its graceful stop.
  signal(SIGPIPE, SIG_IGN);
  // Large request bodies and their tables get pages of their own, handed back to the system when
  // freed. Left to itself the allocator raises this threshold after the first large request and
  // then keeps the pages of every later one.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  // The one road from a signal to the last line, all on the runtime: the first SIGINT or SIGTERM
  // prints the interrupt line and asks Start to stop, and a second later the last line is printed
  // and the process ends, whether or not the graceful shutdown has finished. The set stays open
  // to the end, so a later signal is caught and changes nothing.
  //
  // One thread takes the signals: the runtime's timer thread, which waits in the reactor that
  // watches the set, so a signal is acted on as it arrives (the runtime's threads start with every
  // signal blocked). The main thread, which waits in Start and then forever, takes none; under
  // ThreadSanitizer a signal caught by a thread asleep on a condition variable waits for that
  // thread to wake, which here it never would.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  boost::asio::post(runtime.executor(),
                    [stopSignals] { pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr); });
  std::stop_source stop;
  boost::asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
  boost::asio::steady_timer pause(runtime.executor());
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    out("\n🛑 Received interrupt signal, shutting down...\n");
    stop.request_stop();
    pause.expires_after(std::chrono::seconds(1));
    pause.async_wait([](const boost::system::error_code& pec) {
      if (pec) return;
      out("✅ Server stopped\n");
      exitNow(0);
    });
  });

  if (Error err = start(stop.get_token())) {
    logLine("Server error: " + err.message());
    stop.request_stop();
  }
  // Served and shut down, or failed: either way only a signal ends the process.
  for (;;) ::pause();
}

std::string featureList(const Config& c) {
  std::string f;
  for (auto [on, name] :
       {std::pair{c.SupportPTZ, "PTZ"}, std::pair{c.SupportImaging, "imaging"},
        std::pair{c.SupportEvents, "events"}, std::pair{c.Discovery, "discovery"}})
    if (on) f += std::string(", ") + name;
  return f;
}

// Many cameras: camera i on -port + i, its serial number "<-serial>-<k>" with k = -first-camera
// + i, and so its own hardware address, endpoint reference and name, all in one process.
// The cameras of the fleet file's groups, each group's options over the command line's; the
// status to exit with when a setting is refused (its line written), else 0.
int groupConfigs(const Options& o, const std::vector<FleetGroup>& groups,
                 std::vector<std::shared_ptr<const Config>>& configs) {
  int64_t offset = 0;
  for (const FleetGroup& g : groups) {
    Options group = o;
    FlagSet flags;
    define(flags, group);  // the defaults are the command line's values
    for (const FleetSetting& s : g.settings) {
      if (Error err = flags.Set(s.key, s.value)) {
        writeTo(stderr, o.fleet + ":" + std::to_string(s.line) + ": key " + quote(s.key) + ": " +
                            err.message() + "\n");
        return 2;
      }
    }
    if (group.config.profiles < 1 || group.config.profiles > 10) {
      int line = g.line;
      for (const FleetSetting& s : g.settings)
        if (s.key == "profiles") line = s.line;
      writeTo(stderr, o.fleet + ":" + std::to_string(line) +
                          ": key \"profiles\": Number of profiles must be between 1 and 10\n");
      return 1;
    }
    if (!validPTZMotion(group.config.ptzMotion)) {
      int line = g.line;
      for (const FleetSetting& s : g.settings)
        if (s.key == "ptz-motion") line = s.line;
      writeTo(stderr, o.fleet + ":" + std::to_string(line) +
                          ": key \"ptz-motion\": " + std::string(kBadPTZMotion) + "\n");
      return 1;
    }
    group.config.port = o.config.port + offset;
    for (auto& c : fleetConfigs(group.config, g.count, o.firstCamera + offset))
      configs.push_back(std::move(c));
    offset += g.count;
  }
  return 0;
}

int runFleet(const Options& o, const std::vector<FleetGroup>* groups) {
  int64_t cameras = o.cameras;
  if (groups) {
    cameras = 0;
    for (const FleetGroup& g : *groups) cameras += g.count;
  }
  if (cameras < 1 || cameras > kMaxCameras) {
    logLine("Number of cameras must be between 1 and " + std::to_string(kMaxCameras));
    return 1;
  }
  if (o.firstCamera < 0 || o.firstCamera > INT64_MAX - cameras) {
    logLine("First camera number must not be negative");
    return 1;
  }
  const int64_t first = o.config.port, last = o.config.port + cameras - 1;
  if (first < 1 || last > 65535) {
    logLine("Camera ports " + std::to_string(first) + " to " + std::to_string(last) +
            " must be between 1 and 65535");
    return 1;
  }
  std::vector<std::shared_ptr<const Config>> configs;
  if (groups) {
    if (int status = groupConfigs(o, *groups, configs)) return status;
  } else {
    configs = fleetConfigs(o.config, cameras, o.firstCamera);
  }
  const Config& front = *configs.front();
  const std::string host = front.Host.empty() ? "0.0.0.0" : front.Host;
  const std::string range = "ports " + std::to_string(first) + " to " + std::to_string(last);
  if (o.info) {
    std::string text =
        "Fleet of " + std::to_string(cameras) + " cameras on " + host + ", " + range + "\n";
    for (std::size_t i = 0; i < configs.size(); ++i) {
      const Config& c = *configs[i];
      text += "  camera " + std::to_string(o.firstCamera + static_cast<int64_t>(i)) + ": port " +
              std::to_string(c.Port) + ", serial " + c.DeviceInfo.SerialNumber + ", " +
              std::to_string(c.Profiles.size()) +
              (c.Profiles.size() == 1 ? " profile" : " profiles") + featureList(c) + "\n";
    }
    out(text);
    return 0;
  }
  // Each listener is a descriptor of the process's own, which an eighth of the limit is kept for.
  const std::size_t limit = DescriptorBudget::currentLimit();
  const std::size_t needed = static_cast<std::size_t>(cameras) + kMinDescriptorReserve;
  if (limit != SIZE_MAX && needed > limit / 8) {
    logLine("Server error: too few descriptors for " + std::to_string(cameras) +
            " cameras: their listeners need " + std::to_string(needed) +
            " of the eighth of the limit kept for the process (" + std::to_string(limit) +
            "); raise the limit (ulimit -n) to at least " + std::to_string(needed * 8));
    return 1;
  }
  auto runtime = std::make_shared<Runtime>();
  Fleet fleet(std::move(configs), runtime);
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    // Request lines carry the camera's number after the stamp.
    const std::string tag =
        "camera " + std::to_string(o.firstCamera + static_cast<int64_t>(i)) + ": ";
    fleet.camera(i).SetLog([tag](std::string_view line) {
      const std::size_t stamp = std::min<std::size_t>(line.size(), 20);  // "YYYY/MM/DD HH:MM:SS "
      writeTo(stderr, std::string(line.substr(0, stamp)) + tag + std::string(line.substr(stamp)));
    });
    fleet.camera(i).SetOutput([](std::string_view) {});
  }
  if (Error err = fleet.Listen()) {
    logLine("Server error: " + err.message());
    return 1;
  }
  out(banner());
  serve(*runtime, [&](std::stop_token stop) {
    Error err = fleet.Start(std::move(stop), [&](bool discovering) {
      std::string lines = "🎥 ONVIF fleet of " + std::to_string(cameras) + " cameras on " + host +
                          ", " + range + "\n";
      lines +=
          "📡 Device Service: http://" + host + ":<port>" + front.BasePath + "/device_service\n";
      if (discovering) lines += "📢 WS-Discovery on UDP port 3702 for every camera\n";
      if (front.RTSP)
        lines += "🎬 Streams: rtsp://" + advertisedHost(front.Host) + ":" +
                 std::to_string(front.RTSPPort) + "/cam<k>/stream<n>\n";
      lines += "\n✅ Server is ready!\n\n";
      out(lines);
    });
    out("\n🛑 Shutting down server...\n");
    return err;
  });
}

}  // namespace

void logLine(std::string_view message) {
  writeTo(stderr, stampedLine(std::time(nullptr), message));
}

int run(int argc, char** argv) {
  // Before anything is built: the runtime's descriptor budget is read from the limit.
  raiseDescriptorLimit();
  // Without an invocation name (an empty argument list) the usage text still needs one.
  const std::string program = argc > 0 && argv[0] && argv[0][0] ? argv[0] : "vcamd";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  FlagSet flags;
  Options o;
  define(flags, o);
  const FlagSet::Parsed parsed = flags.Parse(args);
  if (parsed.status == FlagSet::Status::Help) {
    writeTo(stderr, usageText(program, flags));
    return 0;
  }
  if (parsed.status == FlagSet::Status::Error) {
    writeTo(stderr, parsed.message + "\n" + usageText(program, flags));
    return 2;
  }

  if (o.showVersion) {
    out("vcamd version " + std::string(kVersion) + "\n");
    return 0;
  }
  if (o.config.profiles < 1 || o.config.profiles > 10) {
    logLine("Number of profiles must be between 1 and 10");
    return 1;
  }
  if (!validPTZMotion(o.config.ptzMotion)) {
    logLine(std::string(kBadPTZMotion));
    return 1;
  }
  if (o.config.rtspPort < 1 || o.config.rtspPort > 65535) {
    logLine("RTSP port must be between 1 and 65535");
    return 1;
  }
  if (!o.fleet.empty()) {
    if (o.cameras != 1) {
      writeTo(stderr, "-fleet and -cameras are not given together: the file counts the cameras\n");
      return 2;
    }
    auto groups =
        readFleetFile(o.fleet, [&flags](std::string_view name) { return flags.Kind(name); });
    if (!groups) {
      writeTo(stderr, groups.error().message() + "\n");
      return 2;
    }
    return runFleet(o, &*groups);
  }
  if (o.cameras != 1) return runFleet(o, nullptr);
  // The command's runtime, which the signals share with the server.
  auto runtime = std::make_shared<Runtime>();
  auto server = New(std::make_shared<const Config>(buildConfig(o.config)), runtime);
  if (o.info) {
    out(server->ServerInfo() + "\n");
    return 0;
  }
  // Bound before the banner: a port that cannot be had gets the one error line and status 1,
  // never start-up lines for a camera that answers nothing.
  if (Error err = server->Listen()) {
    logLine("Server error: " + err.message());
    return 1;
  }
  out(banner());
  serve(*runtime, [&server](std::stop_token stop) { return server->Start(std::move(stop)); });
}

}  // namespace vcam::cli

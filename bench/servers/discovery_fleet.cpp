// One discovery service answering for N cameras on the wildcard, for bench/discovery_fleet.sh:
// prints "ready" once started, stops when its input closes and prints how long stop() took.
//
//   discovery_fleet N

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "discovery/service.h"

namespace ip = boost::asio::ip;

namespace {

// The io_context runs on its own thread while this one blocks on standard input. Both returns join
// that thread first, because destroying a joinable std::thread terminates the program.
int run(int n) {
  std::vector<vcam::discovery::Target> targets;
  for (int i = 0; i < n; ++i) {
    char epr[64];
    // Zero-padding to twelve digits keeps each URN distinct and of fixed length: i = 7 ends in
    // 000000000007, 45 characters in all.
    std::snprintf(epr, sizeof epr, "urn:uuid:0a1b2c3d-0000-5000-8000-%012d", i);
    targets.push_back(vcam::discovery::Target{
        epr,
        [] {
          return std::vector<std::string>{
              "onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/type/ptz",
              "onvif://www.onvif.org/Profile/Streaming",
              "onvif://www.onvif.org/name/Virtual%20Camera", "onvif://www.onvif.org/location/"};
        },
        [i](const ip::address& local) {
          // The port tells the cameras apart, so camera 3 advertises 10003.
          return "http://" + local.to_string() + ":" + std::to_string(10000 + i) +
                 "/onvif/device_service";
        },
        [] { return true; }, [] { return std::int64_t{1}; }});
  }
  boost::asio::io_context context;
  // Without the guard, run() could return before open() had given the context any work.
  auto work = boost::asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  auto opened = vcam::discovery::Service::open(context.get_executor(), std::move(targets), {});
  if (!opened) {
    std::cerr << opened.error().message() << "\n";
    work.reset();
    context.stop();
    runner.join();
    return 1;
  }
  (*opened)->start();
  std::cout << "ready" << std::endl;
  // Lines are read and dropped; only end of input ends the wait.
  for (std::string line; std::getline(std::cin, line);) {
  }
  const auto began = std::chrono::steady_clock::now();
  (*opened)->stop();
  const auto took =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began);
  std::cout << "stop (Bye for all " << n << "): " << took.count() << " ms" << std::endl;
  // stop() makes run() return even with handlers still pending, so the join cannot wait on them.
  work.reset();
  context.stop();
  runner.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, so that also ends in the usage message.
  const int n = argc > 1 ? std::atoi(argv[1]) : 0;
  if (n <= 0) {
    std::cerr << "usage: discovery_fleet N\n";
    return 2;
  }
  try {
    return run(n);
  } catch (const std::exception& e) {
    std::cerr << "discovery_fleet: " << e.what() << "\n";
    return 1;
  }
}

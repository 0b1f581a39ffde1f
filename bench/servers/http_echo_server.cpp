// A small server for load tests: answers POST/GET on one path with a fixed SOAP-like envelope.
//   http_echo_server [address] [threads]   (address defaults to 127.0.0.1:0)
// Prints "listening on PORT" once ready.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "http/server.h"

namespace {

const char kEnvelope[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><s:Body>"
    "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
    "<tt:DateTimeType xmlns:tt=\"http://www.onvif.org/ver10/schema\">NTP</tt:DateTimeType>"
    "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse></s:Body></s:Envelope>\n";

}  // namespace

int main(int argc, char** argv) {
  vcam::http::ServerOptions options;
  options.address = argc > 1 ? argv[1] : "127.0.0.1:0";
  if (argc > 2) options.threads = static_cast<unsigned>(std::atoi(argv[2]));
  options.readTimeout = std::chrono::seconds(60);
  options.writeTimeout = std::chrono::seconds(60);

  vcam::http::Router router;
  router.handle("/onvif/device_service", [](const vcam::http::Request&, vcam::http::Response& res) {
    res.set("Content-Type", "application/soap+xml; charset=utf-8");
    res.body = kEnvelope;
  });
  vcam::http::Server server(std::move(router), options);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit this

  std::thread serve([&] {
    vcam::Error err = server.ListenAndServe();
    if (err && !err.is(vcam::Errc::ServerClosed)) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      std::exit(1);
    }
  });
  while (server.port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("listening on %u\n", server.port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  serve.join();
  return 0;
}

// Starts a server from the default configuration on a loopback port chosen by the system, asks it
// for the device information over a plain socket, and stops it through the stop token.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "server/config.h"
#include "server/server.h"

namespace {

const char kBody[] =
    "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Body>"
    "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"
    "</Body></Envelope>";

// One HTTP/1.1 exchange; the server closes after answering because the request asks it to.
std::string post(std::uint16_t port, const std::string& path, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Content-Type: application/soap+xml; charset=utf-8\r\n" +
                          "Content-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, 0);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  }
  close(fd);
  return answer;
}

}  // namespace

int main() {
  vcam::Config config = vcam::DefaultConfig();
  config.Host = "127.0.0.1";
  config.Port = 0;
  auto server = vcam::New(std::make_shared<const vcam::Config>(config));
  server->SetOutput([](std::string_view) {});

  vcam::Error result;
  std::atomic<bool> returned = false;
  std::jthread runner([&](std::stop_token stop) {
    result = server->Start(stop);
    returned = true;
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server->BoundPort() == 0 && !returned && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::uint16_t port = server->BoundPort();
  if (port == 0) {
    std::fprintf(stderr, "consumer: the server did not start listening\n");
    return 1;
  }

  const std::string answer = post(port, "/onvif/device_service", kBody);
  runner.request_stop();
  runner.join();

  int status = 0;
  if (answer.rfind("HTTP/1.1 200", 0) != 0 ||
      answer.find("<Manufacturer>Corvix</Manufacturer>") == std::string::npos) {
    std::fprintf(stderr, "consumer: unexpected answer:\n%s\n", answer.c_str());
    status = 1;
  }
  if (result) {
    std::fprintf(stderr, "consumer: Start returned: %s\n", result.message().c_str());
    status = 1;
  }
  if (status == 0) std::printf("consumer: GetDeviceInformation answered on port %u\n", port);
  return status;
}

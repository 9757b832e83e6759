// One client socket of the bench: connects to 127.0.0.1, logs in, then
// writes and reads whole packets without blocking, so one thread can drive
// many of them. Each object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

class BenchConn {
 public:
  BenchConn() = default;
  // Connects to 127.0.0.1:port and logs in as id (the login reply is read);
  // raises std::runtime_error when either fails.
  BenchConn(int port, const std::string& id);
  BenchConn(BenchConn&& other) noexcept;
  BenchConn& operator=(BenchConn&& other) noexcept;
  BenchConn(const BenchConn&) = delete;
  BenchConn& operator=(const BenchConn&) = delete;
  ~BenchConn();

  int Fd() const { return FFd; }
  const std::string& Id() const { return FId; }

  // Queues bytes behind what is still unsent and writes what the socket
  // takes now. False when the connection failed.
  bool Write(const uint8_t* data, size_t n);
  // Writes more of the queued bytes; false when the connection failed.
  bool Flush();
  bool HasOutput() const { return FOutDone < FOut.size(); }

  // Reads what has arrived (without waiting) and calls onPacket with the
  // command and the whole packet of each one now complete. False when the
  // peer closed or the connection failed.
  using TOnPacket = std::function<void(uint32_t cmd, const uint8_t* packet, size_t size)>;
  bool ReadAvailable(const TOnPacket& onPacket);
  // Waits up to limit for a packet with this command, passing over others;
  // false on time-out or failure. The packet is left in *packet when given.
  bool WaitFor(uint32_t cmd, std::chrono::milliseconds limit,
               std::vector<uint8_t>* packet = nullptr);
  // Writes all of data, waiting for the socket as needed (up to limit).
  bool WriteAll(const uint8_t* data, size_t n, std::chrono::milliseconds limit);

 private:
  void Close();
  // One recv into the input buffer, grown to at least capacity bytes (or to
  // hold the packet begun) first; recv's result.
  ssize_t Receive(size_t capacity);
  // The size of the whole packet at FInStart, 0 when it is not all here,
  // -1 when its Size cannot be.
  int64_t WholePacket() const;

  int FFd = -1;
  std::string FId;
  // Bytes read: [FInStart, FInEnd) are not yet a whole packet. Allocated on
  // the first read and kept small for the idle clients.
  std::unique_ptr<uint8_t[]> FIn;
  size_t FInCapacity = 0, FInStart = 0, FInEnd = 0;
  std::vector<uint8_t> FOut;  // bytes queued, from FOutDone on not yet written
  size_t FOutDone = 0;
};

}  // namespace bench

// SPDX-License-Identifier: MIT
// Throughput of plain bytes written through a TkrTlsNetworkStream, beside a minimal SSL_write loop
// over a blocking socket. Both sides write the same buffer, in TLS 1.3 with the same cipher suite,
// to the same kind of loopback reader, which counts the records it receives so that their size can
// be compared. The sides alternate round by round (the first side changes each round); the ratio of
// each round is our rate over the loop's, and the median and spread of the ratios are printed.
//
//   bench_tls [rounds] [MiB per round]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/krSocket.h"
#include "security/krTlsStream.h"

using namespace krinet;

namespace {

constexpr const char* Suite = "TLS_AES_128_GCM_SHA256";
constexpr int LoopRecord = 16384;  // the largest TLS record: what the loop hands SSL_write each time

struct TServerKey {
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  TServerKey() {
    Key = EVP_EC_gen("P-256");
    Cert = X509_new();
    X509_set_version(Cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(Cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(Cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(Cert), 86400);
    X509_set_pubkey(Cert, Key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(Cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(Cert, X509_get_subject_name(Cert));
    X509_sign(Cert, Key, EVP_sha256());
  }
};

TServerKey& ServerKey() {
  static TServerKey K;
  return K;
}

// A TLS 1.3 reader on 127.0.0.1 that accepts one connection, discards what it reads until the peer
// closes, and counts the application-data records it receives.
class TReader {
 public:
  TReader() {
    FCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(FCtx, ServerKey().Cert);
    SSL_CTX_use_PrivateKey(FCtx, ServerKey().Key);
    SSL_CTX_set_min_proto_version(FCtx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(FCtx, Suite);
    SSL_CTX_set_num_tickets(FCtx, 0);
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0 || listen(FListen, 1) != 0)
      throw std::runtime_error("listen");
    socklen_t L = sizeof(A);
    getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L);
    Port = ntohs(A.sin_port);
    FThread = std::thread([this] {
      int Fd = accept(FListen, nullptr, nullptr);
      if (Fd < 0) return;
      SSL* Ssl = SSL_new(FCtx);
      SSL_set_fd(Ssl, Fd);
      SSL_set_msg_callback(Ssl, CountRecord);
      SSL_set_msg_callback_arg(Ssl, this);
      if (SSL_accept(Ssl) == 1) {
        std::vector<char> Buf(1 << 16);
        int N;
        while ((N = SSL_read(Ssl, Buf.data(), static_cast<int>(Buf.size()))) > 0) Received += N;
      }
      SSL_free(Ssl);
      close(Fd);
    });
  }
  ~TReader() {
    if (FThread.joinable()) FThread.join();
    close(FListen);
    SSL_CTX_free(FCtx);
  }
  // Mean size on the wire of the application-data records received so far.
  double MeanRecord() const { return Records ? static_cast<double>(RecordBytes) / Records : 0; }

  int Port = 0;
  std::atomic<std::int64_t> Received{0};
  std::atomic<std::int64_t> Records{0};
  std::atomic<std::int64_t> RecordBytes{0};

 private:
  static void CountRecord(int AWrite, int, int AType, const void* ABuf, size_t ALen, SSL*, void* AArg) {
    const auto* H = static_cast<const unsigned char*>(ABuf);
    // Every protected TLS 1.3 record has the outer type application data (23).
    if (AWrite || AType != SSL3_RT_HEADER || ALen < 5 || H[0] != 23) return;
    auto* R = static_cast<TReader*>(AArg);
    ++R->Records;
    R->RecordBytes += (H[3] << 8) | H[4];
  }

  SSL_CTX* FCtx = nullptr;
  int FListen = -1;
  std::thread FThread;
};

double Seconds(std::chrono::steady_clock::time_point AStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - AStart).count();
}

// Our side: one connection with a TLS stream, default settings but the trust decision.
class TStreamSide {
 public:
  TStreamSide() {
    FConn.SetTimeOut(10000);
    FConn.SetDisableGuiProcessing(true);
    auto Stream = std::make_unique<TkrTlsNetworkStream>();
    Stream->SetTargetName("localhost");
    Stream->OnVerifyPeer = [](TkrObject*, TkrCertificate*, const std::string&, int, bool& AVerified) {
      AVerified = true;
    };
    FStream = Stream.get();
    FConn.SetNetworkStream(std::move(Stream));
    FConn.Open("127.0.0.1", Reader.Port);
  }
  ~TStreamSide() { FConn.Close(true); }
  double Write(TkrMemoryStream& AData) {
    const auto Start = std::chrono::steady_clock::now();
    AData.SetPosition(0);
    FConn.WriteData(&AData);
    return Seconds(Start);
  }
  std::string Cipher() { return FStream->Context()->ConnectionInfo().CipherName; }

  TReader Reader;

 private:
  TkrTcpClientConnection FConn;
  TkrTlsNetworkStream* FStream = nullptr;
};

// The minimal loop: SSL_write of one full record at a time on a blocking socket.
class TLoopSide {
 public:
  TLoopSide() {
    FCtx = SSL_CTX_new(TLS_client_method());
    FFd = socket(AF_INET, SOCK_STREAM, 0);
    int One = 1;
    setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));  // as the library's connections
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(static_cast<std::uint16_t>(Reader.Port));
    if (connect(FFd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0) throw std::runtime_error("connect");
    FSsl = SSL_new(FCtx);
    SSL_set_fd(FSsl, FFd);
    if (SSL_connect(FSsl) != 1) throw std::runtime_error("SSL_connect");
  }
  ~TLoopSide() {
    SSL_shutdown(FSsl);
    SSL_free(FSsl);
    close(FFd);
    SSL_CTX_free(FCtx);
  }
  double Write(const std::uint8_t* AData, std::size_t ASize) {
    const auto Start = std::chrono::steady_clock::now();
    for (std::size_t Done = 0; Done < ASize;) {
      const int N =
          SSL_write(FSsl, AData + Done, static_cast<int>(std::min<std::size_t>(LoopRecord, ASize - Done)));
      if (N <= 0) throw std::runtime_error("SSL_write");
      Done += static_cast<std::size_t>(N);
    }
    return Seconds(Start);
  }
  std::string Cipher() { return SSL_get_cipher_name(FSsl); }

  TReader Reader;

 private:
  SSL_CTX* FCtx = nullptr;
  SSL* FSsl = nullptr;
  int FFd = -1;
};

double Median(std::vector<double> A) {
  std::sort(A.begin(), A.end());
  const std::size_t N = A.size();
  return N % 2 ? A[N / 2] : (A[N / 2 - 1] + A[N / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int Rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::size_t Size = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 64) * std::size_t(1) << 20;

  std::vector<std::uint8_t> Payload(Size);
  for (std::size_t I = 0; I < Size; ++I) Payload[I] = static_cast<std::uint8_t>(I * 2654435761u >> 13);
  TkrMemoryStream Data;
  Data.WriteBuffer(Payload.data(), static_cast<std::int64_t>(Payload.size()));

  TStreamSide Ours;
  TLoopSide Loop;
  // One warm-up round each, untimed.
  Ours.Write(Data);
  Loop.Write(Payload.data(), Payload.size());

  std::vector<double> OurRates, LoopRates, Ratios;
  for (int R = 0; R < Rounds; ++R) {
    double TOurs, TLoop;
    if (R % 2 == 0) {
      TOurs = Ours.Write(Data);
      TLoop = Loop.Write(Payload.data(), Payload.size());
    } else {
      TLoop = Loop.Write(Payload.data(), Payload.size());
      TOurs = Ours.Write(Data);
    }
    OurRates.push_back(static_cast<double>(Size) / TOurs / 1e6);
    LoopRates.push_back(static_cast<double>(Size) / TLoop / 1e6);
    Ratios.push_back(TLoop / TOurs);
  }
  std::printf("work: %d rounds of %zu MiB, TLS 1.3 %s / %s, alternating\n", Rounds, Size >> 20,
              Ours.Cipher().c_str(), Loop.Cipher().c_str());
  std::printf("%-22s %12s %16s\n", "side", "MB/s median", "record on wire");
  std::printf("%-22s %12.1f %16.0f\n", "TkrTlsNetworkStream", Median(OurRates), Ours.Reader.MeanRecord());
  std::printf("%-22s %12.1f %16.0f\n", "SSL_write loop", Median(LoopRates), Loop.Reader.MeanRecord());
  std::printf("ratio (ours / loop): median %.2f (%.2f-%.2f), target 0.90\n", Median(Ratios),
              *std::min_element(Ratios.begin(), Ratios.end()),
              *std::max_element(Ratios.begin(), Ratios.end()));
  return 0;
}

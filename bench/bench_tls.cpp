// Throughput of plain bytes written through a TkrTlsNetworkStream to a loopback TLS reader, beside a
// minimal SSL_write loop over a socket with the same cipher suite, record size and reader.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/krSocket.h"
#include "security/krTlsStream.h"

namespace {

constexpr const char* Cipher = "ECDHE-ECDSA-AES128-GCM-SHA256";
constexpr int Chunk = 8192;  // the connection's default batch size
constexpr std::int64_t BytesPerIteration = 8 << 20;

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

// A TLS reader on 127.0.0.1 that accepts one connection and discards what it reads until the peer
// closes.
class TReader {
 public:
  TReader() {
    FCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(FCtx, ServerKey().Cert);
    SSL_CTX_use_PrivateKey(FCtx, ServerKey().Key);
    SSL_CTX_set_max_proto_version(FCtx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(FCtx, Cipher);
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
  int Port = 0;
  std::atomic<std::int64_t> Received{0};

 private:
  SSL_CTX* FCtx = nullptr;
  int FListen = -1;
  std::thread FThread;
};

// Best rate of the repetitions of each benchmark (the machine may be busy with other work).
double GStreamRate = 0, GSslRate = 0;

void BM_TlsNetworkStream(benchmark::State& AState) {
  TReader Reader;
  TkrTcpClientConnection Conn;
  Conn.SetTimeOut(10000);
  Conn.SetDisableGuiProcessing(true);
  auto Stream = std::make_unique<TkrTlsNetworkStream>();
  Stream->SetTargetName("localhost");
  Stream->SetTLSFlags({tfUseTLS12});
  Stream->OnVerifyPeer = [](TkrObject*, TkrCertificate*, const std::string&, int, bool& AVerified) {
    AVerified = true;
  };
  Conn.SetNetworkStream(std::move(Stream));
  Conn.Open("127.0.0.1", Reader.Port);
  TkrMemoryStream Data;
  std::vector<char> Payload(static_cast<std::size_t>(BytesPerIteration), 'x');
  Data.WriteBuffer(Payload.data(), static_cast<std::int64_t>(Payload.size()));
  std::int64_t Total = 0;
  auto Start = std::chrono::steady_clock::now();
  for (auto _ : AState) {
    Data.SetPosition(0);
    Conn.WriteData(&Data);
    Total += BytesPerIteration;
  }
  double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  GStreamRate = std::max(GStreamRate, static_cast<double>(Total) / Seconds / 1e6);
  AState.SetBytesProcessed(Total);
  Conn.Close(true);
}

void BM_SslWriteLoop(benchmark::State& AState) {
  TReader Reader;
  SSL_CTX* Ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(Ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(Ctx, Cipher);
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(static_cast<std::uint16_t>(Reader.Port));
  if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0) throw std::runtime_error("connect");
  SSL* Ssl = SSL_new(Ctx);
  SSL_set_fd(Ssl, Fd);
  if (SSL_connect(Ssl) != 1) throw std::runtime_error("SSL_connect");
  std::vector<char> Payload(Chunk, 'x');
  std::int64_t Total = 0;
  auto Start = std::chrono::steady_clock::now();
  for (auto _ : AState) {
    for (std::int64_t Done = 0; Done < BytesPerIteration; Done += Chunk)
      SSL_write(Ssl, Payload.data(), Chunk);
    Total += BytesPerIteration;
  }
  double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  GSslRate = std::max(GSslRate, static_cast<double>(Total) / Seconds / 1e6);
  AState.SetBytesProcessed(Total);
  SSL_shutdown(Ssl);
  SSL_free(Ssl);
  close(Fd);
  SSL_CTX_free(Ctx);
}

BENCHMARK(BM_SslWriteLoop)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3);
BENCHMARK(BM_TlsNetworkStream)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (GSslRate > 0 && GStreamRate > 0)
    std::printf("TkrTlsNetworkStream %.1f MB/s, SSL_write loop %.1f MB/s, ratio %.2f (target 0.70)\n",
                GStreamRate, GSslRate, GStreamRate / GSslRate);
  return 0;
}

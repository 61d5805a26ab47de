// SPDX-License-Identifier: MIT
// bench_smtp's libcurl side: COUNT small messages over one reused easy handle, so the connection is
// kept between transfers as an application reusing libcurl would do. libcurl does not compose mail:
// each message is a fixed text with its own subject.
//   bench_smtp_libcurl small HOST PORT COUNT FROM TO
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct TUpload {
  std::string Data;
  std::size_t Sent = 0;
};

std::size_t ReadUpload(char* ABuffer, std::size_t ASize, std::size_t ACount, void* AUser) {
  auto* U = static_cast<TUpload*>(AUser);
  const std::size_t N = std::min(ASize * ACount, U->Data.size() - U->Sent);
  std::memcpy(ABuffer, U->Data.data() + U->Sent, N);
  U->Sent += N;
  return N;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || std::string(argv[1]) != "small") {
    std::fprintf(stderr, "usage: bench_smtp_libcurl small HOST PORT COUNT FROM TO\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* Curl = curl_easy_init();
  if (!Curl) return 1;
  const std::string Url = std::string("smtp://") + argv[2] + ":" + argv[3] + "/client.krinet.test";
  const std::string From = std::string("<") + argv[5] + ">";
  curl_slist* Rcpt = curl_slist_append(nullptr, (std::string("<") + argv[6] + ">").c_str());
  curl_easy_setopt(Curl, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(Curl, CURLOPT_MAIL_FROM, From.c_str());
  curl_easy_setopt(Curl, CURLOPT_MAIL_RCPT, Rcpt);
  curl_easy_setopt(Curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(Curl, CURLOPT_READFUNCTION, ReadUpload);
  const int Count = std::atoi(argv[4]);
  int Status = 0;
  for (int I = 0; I < Count && Status == 0; ++I) {
    TUpload U;
    U.Data = std::string("From: ") + argv[5] + "\r\nTo: " + argv[6] + "\r\nSubject: Small message " +
             std::to_string(I) +
             "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
             "A short message body.\r\nSecond line.\r\n";
    curl_easy_setopt(Curl, CURLOPT_READDATA, &U);
    const CURLcode Rc = curl_easy_perform(Curl);
    if (Rc != CURLE_OK) {
      std::fprintf(stderr, "libcurl: %s\n", curl_easy_strerror(Rc));
      Status = 1;
    }
  }
  curl_slist_free_all(Rcpt);
  curl_easy_cleanup(Curl);
  curl_global_cleanup();
  return Status;
}

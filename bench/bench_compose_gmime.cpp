// SPDX-License-Identifier: MIT
// The message benchmark's GMime side: composes a short text and one attachment read from FILE and
// writes the message with CR LF line ends into a stream that counts what it is given.
// With FILE "parts:N" the message is N small text parts instead.
// Usage: bench_compose_gmime FILE REPS. Prints "seconds=S bytes=N", S the median of REPS compositions.
#include <fcntl.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

gint64 ComposeOnce(const char* APath) {
  GMimeMessage* Message = g_mime_message_new(TRUE);
  g_mime_message_add_mailbox(Message, GMIME_ADDRESS_TYPE_FROM, "Sender", "sender@example.com");
  g_mime_message_add_mailbox(Message, GMIME_ADDRESS_TYPE_TO, nullptr, "rcpt@example.com");
  g_mime_message_set_subject(Message, "benchmark", nullptr);
  GDateTime* Now = g_date_time_new_now_local();
  g_mime_message_set_date(Message, Now);
  g_date_time_unref(Now);

  GMimeMultipart* Mixed = g_mime_multipart_new_with_subtype("mixed");

  GMimeTextPart* Text = g_mime_text_part_new_with_subtype("plain");
  g_mime_text_part_set_text(Text, "A short text.\n");
  g_mime_multipart_add(Mixed, GMIME_OBJECT(Text));
  g_object_unref(Text);

  if (std::strncmp(APath, "parts:", 6) == 0) {
    // N small text parts instead of the attachment (the first is the text above).
    const int N = std::atoi(APath + 6);
    for (int I = 1; I < N; ++I) {
      GMimeTextPart* Part = g_mime_text_part_new_with_subtype("plain");
      const std::string Body = "Part " + std::to_string(I) + " of a message of small parts.\n";
      g_mime_text_part_set_text(Part, Body.c_str());
      g_mime_multipart_add(Mixed, GMIME_OBJECT(Part));
      g_object_unref(Part);
    }
  } else {
    GMimeStream* File = g_mime_stream_fs_open(APath, O_RDONLY, 0, nullptr);
    if (!File) std::exit(1);
    GMimeDataWrapper* Content = g_mime_data_wrapper_new_with_stream(File, GMIME_CONTENT_ENCODING_DEFAULT);
    g_object_unref(File);
    GMimePart* Attachment = g_mime_part_new_with_type("application", "octet-stream");
    g_mime_part_set_content(Attachment, Content);
    g_object_unref(Content);
    g_mime_part_set_filename(Attachment, "random.bin");
    g_mime_part_set_content_encoding(Attachment, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_multipart_add(Mixed, GMIME_OBJECT(Attachment));
    g_object_unref(Attachment);
  }

  g_mime_message_set_mime_part(Message, GMIME_OBJECT(Mixed));
  g_object_unref(Mixed);

  GMimeFormatOptions* Options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(Options, GMIME_NEWLINE_FORMAT_DOS);
  GMimeStream* Sink = g_mime_stream_null_new();
  g_mime_object_write_to_stream(GMIME_OBJECT(Message), Options, Sink);
  const gint64 Bytes = static_cast<gint64>(GMIME_STREAM_NULL(Sink)->written);
  g_object_unref(Sink);
  g_mime_format_options_free(Options);
  g_object_unref(Message);
  return Bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int Reps = std::max(1, std::atoi(argv[2]));
  g_mime_init();
  std::vector<double> Times;
  gint64 Bytes = 0;
  for (int I = 0; I < Reps; ++I) {
    const auto Start = std::chrono::steady_clock::now();
    Bytes = ComposeOnce(argv[1]);
    Times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count());
  }
  std::sort(Times.begin(), Times.end());
  std::printf("seconds=%.6f bytes=%lld\n", Times[Times.size() / 2], static_cast<long long>(Bytes));
  g_mime_shutdown();
  return 0;
}

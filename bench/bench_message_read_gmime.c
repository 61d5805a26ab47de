/* Reads one message file with GMime the way a mail reader does: parse, then decode every leaf into
   memory. Prints the time and the peak memory of this process. */
#include <gmime/gmime.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>

static gint64 total;

static void leaf(GMimeObject* parent, GMimeObject* part, gpointer data) {
  (void)parent;
  (void)data;
  if (!GMIME_IS_PART(part)) return;
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(part));
  if (!w) return;
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(w, out);
  total += g_mime_stream_length(out);
  g_object_unref(out);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_mime_init();
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  GMimeStream* s = g_mime_stream_file_open(argv[1], "rb", NULL);
  if (!s) return 1;
  GMimeParser* p = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(p, NULL);
  if (!m) return 1;
  g_mime_message_foreach(m, leaf, NULL);
  clock_gettime(CLOCK_MONOTONIC, &b);
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  printf("seconds=%f bytes=%lld peak_kb=%ld\n", (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9,
         (long long)total, u.ru_maxrss);
  g_object_unref(m);
  g_object_unref(p);
  g_object_unref(s);
  return 0;
}

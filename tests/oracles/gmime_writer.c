/* Writes messages of the shapes GMime composes into the folder given, one .eml file each. */
#include <gmime/gmime.h>
#include <stdio.h>
#include <string.h>

/* Builds the headers shared by the messages; the caller gets the reference and passes it on to
   save. The mailboxes cover different encodings of a name: Latin letters with umlauts, a name with
   a comma, no name, and Japanese. */
static GMimeMessage* base(const char* subject) {
  GMimeMessage* m = g_mime_message_new(TRUE);
  g_mime_message_add_mailbox(m, GMIME_ADDRESS_TYPE_FROM,
                             "J\xC3\xB6rg M\xC3\xBC"
                             "ller",
                             "joerg@example.de");
  /* The comma makes the writer quote the name; unquoted, it would separate two addresses. */
  g_mime_message_add_mailbox(m, GMIME_ADDRESS_TYPE_TO, "Smith, Anna", "anna@example.com");
  g_mime_message_add_mailbox(m, GMIME_ADDRESS_TYPE_TO, NULL, "plain@example.org");
  g_mime_message_add_mailbox(m, GMIME_ADDRESS_TYPE_CC, "\xE5\xA4\xAA\xE9\x83\x8E", "taro@example.jp");
  g_mime_message_set_subject(m, subject, "utf-8");
  /* The date is the time of the run, so the files differ in this header from run to run. */
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(m, now);
  g_date_time_unref(now);
  return m;
}

/* Makes a text part from a NUL-terminated UTF-8 string. The caller owns the returned reference. */
static GMimePart* text_part(const char* subtype, const char* text, GMimeContentEncoding enc) {
  GMimePart* p = g_mime_part_new_with_type("text", subtype);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(p), "charset", "utf-8");
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(text, strlen(text));
  /* DEFAULT says that the bytes in the stream are not encoded yet; enc below chooses the encoding
     used when the part is written. */
  GMimeDataWrapper* w = g_mime_data_wrapper_new_with_stream(s, GMIME_CONTENT_ENCODING_DEFAULT);
  g_mime_part_set_content(p, w);
  g_mime_part_set_content_encoding(p, enc);
  /* The part holds its own reference to the wrapper, and the wrapper one to the stream, so both
     local ones can go. */
  g_object_unref(w);
  g_object_unref(s);
  return p;
}

/* Makes an attachment of size pseudo-random bytes. The same seed and size give the same content on
   each run, so a reader's result can be compared with it. */
static GMimePart* file_part(const char* type, const char* subtype, const char* name, size_t size,
                            unsigned seed) {
  GMimePart* p = g_mime_part_new_with_type(type, subtype);
  GByteArray* a = g_byte_array_sized_new(size);
  for (size_t i = 0; i < size; i++) {
    seed = seed * 1103515245u + 12345u;
    /* Takes bits 16 to 23, because the low bits of such a generator repeat after a short period.
       Seed 1 becomes 1103527590, whose first byte is 198. */
    guint8 b = (guint8)(seed >> 16);
    g_byte_array_append(a, &b, 1);
  }
  /* The stream takes over the array and frees it, so there is no g_byte_array_free here. */
  GMimeStream* s = g_mime_stream_mem_new_with_byte_array(a);
  GMimeDataWrapper* w = g_mime_data_wrapper_new_with_stream(s, GMIME_CONTENT_ENCODING_DEFAULT);
  g_mime_part_set_content(p, w);
  g_mime_part_set_filename(p, name);
  g_mime_part_set_content_encoding(p, GMIME_CONTENT_ENCODING_BASE64);
  g_object_unref(w);
  g_object_unref(s);
  return p;
}

/* Writes the message with CRLF line ends and gives up the caller's reference: m must not be used
   afterwards. The folder has to exist already. */
static void save(GMimeMessage* m, const char* dir, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s.eml", dir, name);
  FILE* f = fopen(path, "wb");
  GMimeStream* s = g_mime_stream_file_new(f);
  GMimeFormatOptions* o = g_mime_format_options_clone(NULL);
  g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_DOS);
  g_mime_object_write_to_stream(GMIME_OBJECT(m), o, s);
  g_mime_format_options_free(o);
  g_object_unref(s); /* closes the file */
  g_object_unref(m);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_mime_init();
  /* The literal is split after \x9F because a hex escape takes in as many hex digits as follow,
     and the "e" would be one. */
  const char* german =
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln, \xC3\xA4\xC3\xB6\xC3\xBC. ";
  char text[8192] = "";
  /* 30 copies of 27 bytes make one line of 810 bytes, far over the 76 characters of an encoded
     line, so the encoder has to break it. With the newline and the NUL it fits the buffer easily. */
  for (int i = 0; i < 30; i++) strcat(text, german);
  strcat(text, "\n");

  GMimeMessage* m = base("plain ascii");
  g_mime_message_set_mime_part(
      m, GMIME_OBJECT(text_part("plain", "Hello,\nshort lines.\n", GMIME_CONTENT_ENCODING_7BIT)));
  save(m, argv[1], "gmime-plain");

  m = base(
      "Umlaute \xC3\xA4\xC3\xB6\xC3\xBC and a rather long subject that has to be folded by the writer "
      "somewhere");
  g_mime_message_set_mime_part(
      m, GMIME_OBJECT(text_part("plain", text, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE)));
  save(m, argv[1], "gmime-qp");

  m = base("alternative");
  GMimeMultipart* alt = g_mime_multipart_new_with_subtype("alternative");
  /* The plain form goes first: in multipart/alternative the parts run from the simplest to the
     richest, and readers prefer the last one they can show. */
  g_mime_multipart_add(alt, GMIME_OBJECT(text_part("plain", text, GMIME_CONTENT_ENCODING_BASE64)));
  g_mime_multipart_add(alt, GMIME_OBJECT(text_part("html",
                                                   "<p>Gr\xC3\xBC\xC3\x9F"
                                                   "e</p>\n",
                                                   GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE)));
  g_mime_message_set_mime_part(m, GMIME_OBJECT(alt));
  save(m, argv[1], "gmime-alternative");

  m = base("attachments");
  GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
  g_mime_multipart_add(
      mixed, GMIME_OBJECT(text_part("plain", "see the attachments\n", GMIME_CONTENT_ENCODING_7BIT)));
  /* Base64 turns these 70000 bytes into 93336 characters before line breaks, so the part spans
     many lines. */
  g_mime_multipart_add(mixed, GMIME_OBJECT(file_part("application", "octet-stream", "data.bin", 70000, 1)));
  g_mime_multipart_add(mixed, GMIME_OBJECT(file_part("image", "png", "pic.png", 3000, 2)));
  g_mime_multipart_add(mixed,
                       GMIME_OBJECT(file_part("application", "pdf",
                                              "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC with a long "
                                              "name that needs continuations in its parameter.pdf",
                                              5000, 3)));
  g_mime_message_set_mime_part(m, GMIME_OBJECT(mixed));
  save(m, argv[1], "gmime-attachments");
  return 0;
}

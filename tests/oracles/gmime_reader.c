/* Reads one message file with GMime and prints what it found, one record a line, every text as hex
 * of its UTF-8 bytes ("-" when empty):
 *   S|<subject>   A|<field>|<decoded address list>   X|<text of a text part>
 *   N|<file name of a part>|<content type>
 *   E|<reason>   when the file cannot be read */
#include <fcntl.h>
#include <gmime/gmime.h>
#include <stdio.h>
#include <string.h>

static void hex(const char* s) {
  if (!s || !*s) {
    fputs("-", stdout);
    return;
  }
  for (const unsigned char* p = (const unsigned char*)s; *p; p++) printf("%02x", *p);
}

static void part(GMimeObject* parent, GMimeObject* obj, gpointer data) {
  (void)parent;
  (void)data;
  if (!GMIME_IS_PART(obj)) return;
  GMimePart* p = GMIME_PART(obj);
  const char* name = g_mime_part_get_filename(p);
  if (name) {
    char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(obj));
    fputs("N|", stdout);
    hex(name);
    printf("|%s\n", type);
    g_free(type);
  } else if (GMIME_IS_TEXT_PART(obj)) {
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(obj));
    fputs("X|", stdout);
    hex(text);
    fputs("\n", stdout);
    g_free(text);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_mime_init();
  GMimeStream* s = g_mime_stream_fs_open(argv[1], O_RDONLY, 0, NULL);
  if (!s) {
    puts("E|open");
    return 1;
  }
  GMimeParser* parser = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(parser, NULL);
  if (!m) {
    puts("E|parse");
    return 1;
  }
  fputs("S|", stdout);
  hex(g_mime_message_get_subject(m));
  fputs("\n", stdout);
  const struct {
    const char* name;
    GMimeAddressType type;
  } fields[] = {
      {"From", GMIME_ADDRESS_TYPE_FROM}, {"To", GMIME_ADDRESS_TYPE_TO}, {"Cc", GMIME_ADDRESS_TYPE_CC}};
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; i++) {
    InternetAddressList* l = g_mime_message_get_addresses(m, fields[i].type);
    char* text = internet_address_list_to_string(l, NULL, FALSE);
    printf("A|%s|", fields[i].name);
    hex(text);
    fputs("\n", stdout);
    g_free(text);
  }
  g_mime_message_foreach(m, part, NULL);
  g_object_unref(m);
  g_object_unref(parser);
  g_object_unref(s);
  return 0;
}

// Parses one message file with the npm mailparser package and prints what it found, one record a
// line (all texts as hex of their UTF-8 bytes, "-" when empty):
//   S|<subject>   F|<from text>   X|<text>   M|<html>
//   A|<filename>|<content type>|<content-id>|<content hex>
'use strict';
const fs = require('fs');
const { simpleParser } = require('mailparser');

const hx = (s) => (s ? Buffer.from(s, 'utf8').toString('hex') : '-');

simpleParser(fs.readFileSync(process.argv[2]), { skipTextToHtml: true, skipHtmlToText: true, keepCidLinks: true })
  .then((m) => {
    const out = [];
    out.push('S|' + hx(m.subject));
    out.push('F|' + hx(m.from && m.from.text));
    out.push('X|' + hx(m.text));
    out.push('M|' + hx(typeof m.html === 'string' ? m.html : ''));
    for (const a of m.attachments) {
      out.push(['A', hx(a.filename), a.contentType || '-', a.cid || '-', a.content.toString('hex') || '-'].join('|'));
    }
    process.stdout.write(out.join('\n') + '\n');
  })
  .catch((e) => {
    process.stderr.write(String(e) + '\n');
    process.exit(1);
  });

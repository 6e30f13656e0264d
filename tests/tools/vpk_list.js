#!/usr/bin/env node
// Lists every entry of a VPK directory file through the independent `vpk` package, one
// "path<TAB>size<TAB>md5" line per entry, sorted by path. The package checks each entry's
// CRC-32 itself and throws on a mismatch, which ends this script with a non-zero status.
// With "--count" it only prints the number of entries and their total size (for benchmarks).
'use strict';

const crypto = require('crypto');
const path = require('path');
const VPK = require(path.join(__dirname, 'node_modules', 'vpk'));

const directoryFile = process.argv[2];
const countOnly = process.argv[3] === '--count';
if (!directoryFile) {
    console.error('usage: vpk_list.js <name_dir.vpk> [--count]');
    process.exit(2);
}

const pack = new VPK(directoryFile);
if (!pack.isValid()) {
    console.error('not a VPK: ' + directoryFile);
    process.exit(1);
}
pack.load();

const files = pack.files.slice().sort();
let total = 0;
const lines = [];
for (const file of files) {
    const data = pack.getFile(file);
    total += data.length;
    if (!countOnly) {
        lines.push(file + '\t' + data.length + '\t' + crypto.createHash('md5').update(data).digest('hex'));
    }
}
if (countOnly) {
    lines.push(files.length + '\t' + total);
}
process.stdout.write(lines.length ? lines.join('\n') + '\n' : '');

#!/usr/bin/env node
// Lists every entry of a VPK directory file through the independent `vpk` package, one
// "path<TAB>size<TAB>md5" line per entry, sorted by path. The package checks each entry's
// CRC-32 itself and throws on a mismatch, which ends this script with a non-zero status.
// With "--count" it only prints the number of entries and their total size (for benchmarks).
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const VPK = require(path.join(__dirname, 'node_modules', 'vpk'));

// The package opens a descriptor per entry read and never closes it; close them after each
// read so that packs with more entries than the descriptor limit can be listed. (Only around the
// package's own calls: fs.readFileSync opens and closes through the same function.)
const openedDescriptors = [];
let tracking = false;
const openSync = fs.openSync;
fs.openSync = function (...args) {
    const descriptor = openSync.apply(fs, args);
    if (tracking) {
        openedDescriptors.push(descriptor);
    }
    return descriptor;
};
function closeOpenedDescriptors() {
    while (openedDescriptors.length) {
        fs.closeSync(openedDescriptors.pop());
    }
}

const directoryFile = process.argv[2];
const countOnly = process.argv[3] === '--count';
if (!directoryFile) {
    console.error('usage: vpk_list.js <name_dir.vpk> [--count]');
    process.exit(2);
}

const pack = new VPK(directoryFile);
tracking = true;
const valid = pack.isValid();
tracking = false;
if (!valid) {
    console.error('not a VPK: ' + directoryFile);
    process.exit(1);
}
closeOpenedDescriptors();
pack.load();

const files = pack.files.slice().sort();
let total = 0;
const lines = [];
for (const file of files) {
    tracking = true;
    const data = pack.getFile(file);
    tracking = false;
    closeOpenedDescriptors();
    total += data.length;
    if (!countOnly) {
        lines.push(file + '\t' + data.length + '\t' + crypto.createHash('md5').update(data).digest('hex'));
    }
}
if (countOnly) {
    lines.push(files.length + '\t' + total);
}
process.stdout.write(lines.length ? lines.join('\n') + '\n' : '');

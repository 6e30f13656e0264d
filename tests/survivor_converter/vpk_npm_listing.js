#!/usr/bin/env node
// Lists a VPK through the independent npm `vpk` package (installed under tests/tools), one
// "path<TAB>size<TAB>md5" line per entry, sorted by path. The package checks every entry's CRC-32
// as it reads it and throws on a mismatch, which ends this script with a non-zero status.
//
//   node vpk_npm_listing.js <tests/tools dir> <file.vpk>
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const [toolsDir, vpkFile] = process.argv.slice(2);
if (!toolsDir || !vpkFile) {
    console.error('usage: vpk_npm_listing.js <tests/tools dir> <file.vpk>');
    process.exit(2);
}
const VPK = require(path.join(toolsDir, 'node_modules', 'vpk'));

// The package opens a descriptor for every read and never closes it. Close exactly those, and
// only around the package's own reads: fs's own whole-file reads open and close theirs.
function closingItsDescriptors(read) {
    const opened = [];
    const openSync = fs.openSync;
    fs.openSync = function (...args) {
        const descriptor = openSync.apply(fs, args);
        opened.push(descriptor);
        return descriptor;
    };
    try {
        return read();
    } finally {
        fs.openSync = openSync;
        for (const descriptor of opened) {
            fs.closeSync(descriptor);
        }
    }
}

const pack = new VPK(vpkFile);
if (!closingItsDescriptors(() => pack.isValid())) {
    console.error('not a VPK: ' + vpkFile);
    process.exit(1);
}
pack.load();
const lines = [];
for (const file of pack.files.slice().sort()) {
    const data = closingItsDescriptors(() => pack.getFile(file));
    lines.push(file + '\t' + data.length + '\t' + crypto.createHash('md5').update(data).digest('hex'));
}
process.stdout.write(lines.length ? lines.join('\n') + '\n' : '');

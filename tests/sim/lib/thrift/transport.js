'use strict';
// In-memory transport for Apache Thrift's protocol classes: writes collect chunks, reads
// come from one buffer and never run past its end.

class ShortInputError extends Error {
  constructor() { super('unexpected EOF'); this.name = 'ShortInputError'; }
}

class MemoryTransport {
  constructor(buf) {
    this.buf = buf || Buffer.alloc(0);
    this.pos = 0;
    this.out = null;
    this.len = 0;
  }
  writeByte(b) {
    if (!this.out) this.out = Buffer.allocUnsafe(256);
    else if (this.len >= this.out.length) this.grow(1);
    this.out[this.len++] = b & 0xff;
  }
  grow(n) {
    const grown = Buffer.allocUnsafe(Math.max(this.out.length * 2, this.len + n));
    this.out.copy(grown, 0, 0, this.len);
    this.out = grown;
  }
  write(b) {
    const n = b.length;
    if (!this.out) this.out = Buffer.allocUnsafe(Math.max(256, n));
    else if (this.len + n > this.out.length) this.grow(n);
    if (n === 1) this.out[this.len] = b[0];
    else if (Buffer.isBuffer(b)) b.copy(this.out, this.len);
    else Buffer.from(b).copy(this.out, this.len);
    this.len += n;
  }
  flush() {}
  setCurrSeqId() {}
  need(n) { if (n < 0 || this.pos + n > this.buf.length) throw new ShortInputError(); }
  read(n) { this.need(n); const r = Buffer.from(this.buf.subarray(this.pos, this.pos + n)); this.pos += n; return r; }
  readByte() { this.need(1); return this.buf.readInt8(this.pos++); }
  readI16() { this.need(2); const x = this.buf.readInt16BE(this.pos); this.pos += 2; return x; }
  readI32() { this.need(4); const x = this.buf.readInt32BE(this.pos); this.pos += 4; return x; }
  readDouble() { this.need(8); const x = this.buf.readDoubleBE(this.pos); this.pos += 8; return x; }
  readString(n) { return this.read(n).toString('utf8'); }
  remaining() { return this.buf.length - this.pos; }
  output() { return this.out ? Buffer.from(this.out.subarray(0, this.len)) : Buffer.alloc(0); }
}

module.exports = { MemoryTransport, ShortInputError };

'use strict';
// Declared exceptions a service call answers with. The gateway turns them into the reply
// struct's field 1 in the form of the path's service (TalkException, the QR service's
// exception, the refresh service's exception).
class ServiceError extends Error {
  constructor(code, reason, extra = {}) {
    super(`service exception code ${code}: ${reason || ''}`);
    this.code = code;
    this.reason = reason || '';
    this.parameterMap = extra.parameterMap || null;
    this.reasonCode = extra.reasonCode !== undefined ? extra.reasonCode : 0;
  }
}
// An HTTP answer without a Thrift body.
class HttpError extends Error {
  constructor(status, body = '', headers = {}) {
    super(`HTTP ${status}`);
    this.status = status;
    this.body = body;
    this.headers = headers;
  }
}
module.exports = { ServiceError, HttpError };

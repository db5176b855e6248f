// A loopback sink for whole-process measurements: it reads every request
// body to its end, throws it away and answers like a sharing service that
// accepted the upload. Prints its port on the first line of stdout.
import http from 'node:http';

const server = http.createServer((request, response) => {
  request.on('data', () => {});
  request.on('end', () => {
    response.writeHead(201, { 'Content-Type': 'application/json' });
    response.end('{"id":"bench"}');
  });
});
server.keepAliveTimeout = 1000;
server.listen(0, '127.0.0.1', () => {
  console.log(server.address().port);
});
// Never outlive the script that started it.
setTimeout(() => process.exit(0), 30 * 60 * 1000).unref();
process.on('SIGTERM', () => process.exit(0));

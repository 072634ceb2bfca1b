// Node's http server as the peer of a client connection. Prints its port. /length answers with a
// Content-Length; /chunked answers in chunks, as Node does when no length is set.
const http = require('http');
const server = http.createServer((req, res) => {
  if (req.url === '/chunked') {
    res.write('part one, ');
    setTimeout(() => res.end('part two'), 10);
    return;
  }
  res.setHeader('Content-Length', 5);
  res.end('hello');
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));

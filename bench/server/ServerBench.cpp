// The server's work for one message, without the system's share.

#include <benchmark/benchmark.h>

#include <string>

#include "server/HTTPRequest.h"
#include "server/HTTPResponse.h"
#include "server/WebSocketCodec.h"
#include "support/WebSocketPeer.h"
#include "viewer/MediaFrames.h"
#include "viewer/ViewerControl.h"
#include "viewer/ViewerMessages.h"

namespace kestrune {
namespace {

ByteView bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Frame body and WebSocket frame around a shared payload; its size must not matter.
void videoFrame(benchmark::State& state) {
  const auto payload = std::make_shared<const Bytes>(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(encodeFrame(encodeVideoFrame(payload, false, 1), WebSocketOpcode::binary));
  }
}
BENCHMARK(videoFrame)->Arg(1'000)->Arg(100'000)->Arg(1'000'000);

void webSocketParse(benchmark::State& state) {
  const auto frame = textFrame(std::string(static_cast<std::size_t>(state.range(0)), 'x'));
  for (auto _ : state) {
    ReceiveBuffer buffer;
    buffer.append(bytesOf(frame));
    benchmark::DoNotOptimize(parseFrame(buffer));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(webSocketParse)->Arg(60)->Arg(65'536);

/// One full read of small frames.
void webSocketParseBurst(benchmark::State& state) {
  const auto frame = textFrame(R"({"type":"pointer","phase":"move","x":0.5,"y":0.5})");
  std::string burst;
  while (burst.size() + frame.size() <= 65'536) burst += frame;
  std::int64_t frames = 0;
  for (auto _ : state) {
    ReceiveBuffer buffer;
    buffer.append(bytesOf(burst));
    for (;;) {
      const auto result = parseFrame(buffer);
      if (!std::holds_alternative<WebSocketFrame>(result)) break;
      ++frames;
    }
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(webSocketParseBurst);

void webSocketEncodeText(benchmark::State& state) {
  const auto text = serializeJson(cursorStateMessage({true, 0.123456789, 0.987654321}));
  for (auto _ : state) benchmark::DoNotOptimize(encodeFrame(bytesOf(text), WebSocketOpcode::text));
}
BENCHMARK(webSocketEncodeText);

void httpParse(benchmark::State& state) {
  const std::string request =
      "GET /audio?after=123456 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: keep-alive\r\n"
      "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/109.0.0.0\r\n"
      "Accept: */*\r\nReferer: http://127.0.0.1:8080/\r\nAccept-Encoding: gzip, deflate, br\r\n"
      "Accept-Language: en-US,en;q=0.9\r\n\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(HTTPRequest::parse(request));
}
BENCHMARK(httpParse);

void httpSerialize(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        serializeResponse(uncachedResponse("application/json; charset=utf-8", R"({"ok":true})")));
  }
}
BENCHMARK(httpSerialize);

void controlMessage(benchmark::State& state) {
  const std::string text = R"({"type":"pointer","phase":"move","x":0.482910156,"y":0.71923828125})";
  for (auto _ : state) {
    const auto message = parseViewerMessage(bytesOf(text));
    benchmark::DoNotOptimize(readCommand(*message));
  }
}
BENCHMARK(controlMessage);

}  // namespace
}  // namespace kestrune

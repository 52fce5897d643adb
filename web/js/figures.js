// Connection figures from two RTCPeerConnection.getStats() reports taken a
// while apart: the video's codec, size, frame rate and bit rate, the round
// trip of the chosen candidate pair, packets lost and the kind of path
// (host, srflx, prflx, relay). For the JPEG images, which come on a data
// channel, the bit rate is that of the data received and the frame rate is
// the page's own count of images drawn.

// The reports of interest out of an RTCStatsReport (a Map-like of stats).
function pick(report) {
  const byId = new Map();
  let video = null;
  let pair = null;
  let transport = null;
  report.forEach((s) => {
    byId.set(s.id, s);
    if (s.type === 'inbound-rtp' && s.kind === 'video') video = s;
    if (s.type === 'transport') transport = s;
  });
  if (transport && transport.selectedCandidatePairId) pair = byId.get(transport.selectedCandidatePairId) || null;
  if (!pair) {
    report.forEach((s) => {
      if (s.type === 'candidate-pair' && (s.selected || (s.nominated && s.state === 'succeeded'))) pair = pair || s;
    });
  }
  return { byId, video, pair, transport };
}

export function figures(prev, cur, drawn = null) {
  const now = pick(cur);
  const before = prev ? pick(prev) : null;
  const out = { codec: null, width: null, height: null, fps: null, bitrate: null, rtt: null, lost: null, candidate: null };
  const v = now.video;
  if (v) {
    const codec = v.codecId ? now.byId.get(v.codecId) : null;
    if (codec && codec.mimeType) out.codec = codec.mimeType.replace(/^video\//, '');
    if (v.frameWidth) [out.width, out.height] = [v.frameWidth, v.frameHeight];
    if (typeof v.framesPerSecond === 'number') out.fps = v.framesPerSecond;
    out.lost = v.packetsLost ?? null;
    const pv = before && before.video;
    if (pv && v.timestamp > pv.timestamp) {
      const dt = (v.timestamp - pv.timestamp) / 1000;
      out.bitrate = ((v.bytesReceived - pv.bytesReceived) * 8) / dt;
      if (out.fps === null && typeof v.framesDecoded === 'number') out.fps = (v.framesDecoded - pv.framesDecoded) / dt;
    }
  }
  const t = now.transport;
  const pt = before && before.transport;
  if (!v && t && pt && t.timestamp > pt.timestamp) {
    out.codec = 'jpeg';
    out.bitrate = ((t.bytesReceived - pt.bytesReceived) * 8) / ((t.timestamp - pt.timestamp) / 1000);
  }
  if (!v && drawn) {
    if (drawn.size) [out.width, out.height] = drawn.size;
    if (drawn.fps !== undefined) out.fps = drawn.fps;
  }
  const pair = now.pair;
  if (pair) {
    if (typeof pair.currentRoundTripTime === 'number') out.rtt = pair.currentRoundTripTime * 1000;
    const local = now.byId.get(pair.localCandidateId);
    const remote = now.byId.get(pair.remoteCandidateId);
    const types = [local, remote].map((c) => (c ? c.candidateType : null));
    out.candidate = types.includes('relay') ? 'relay' : types.includes('srflx') ? 'srflx' : types.includes('prflx') ? 'prflx' : types[0] || null;
  }
  return out;
}

export function formatBitrate(bps) {
  if (bps === null || bps === undefined) return '–';
  if (bps >= 1e6) return `${(bps / 1e6).toFixed(1)} Mbit/s`;
  return `${Math.round(bps / 1e3)} kbit/s`;
}

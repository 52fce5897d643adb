// The viewer's side of the peer connection: the agent always offers, the
// console answers. Remote candidates that come before the offer (the agent
// sends its candidates as it finds them) wait until the offer is applied.

export class Peer {
  constructor(iceServers, signaling) {
    this.signaling = signaling;
    this.pending = [];
    this.haveOffer = false;
    this.pc = new RTCPeerConnection({ iceServers });
    this.pc.onicecandidate = (ev) => {
      if (ev.candidate) signaling.send({ type: 'candidate', payload: ev.candidate.toJSON() });
    };
    this.ontrack = () => {};
    this.onchannel = () => {};
    this.onstate = () => {};
    this.pc.ontrack = (ev) => this.ontrack(ev);
    this.pc.ondatachannel = (ev) => this.onchannel(ev.channel);
    this.pc.onconnectionstatechange = () => this.onstate(this.pc.connectionState);
  }

  async onOffer(desc) {
    await this.pc.setRemoteDescription(desc);
    this.haveOffer = true;
    const queued = this.pending;
    this.pending = [];
    for (const c of queued) await this.addCandidate(c);
    const answer = await this.pc.createAnswer();
    await this.pc.setLocalDescription(answer);
    const local = this.pc.localDescription;
    this.signaling.send({ type: 'answer', payload: { type: local.type, sdp: local.sdp } });
  }

  async onCandidate(cand) {
    if (!this.haveOffer) {
      this.pending.push(cand);
      return;
    }
    await this.addCandidate(cand);
  }

  async addCandidate(cand) {
    try {
      await this.pc.addIceCandidate(cand);
    } catch (e) {
      console.warn('remote candidate refused', e);
    }
  }

  close() {
    this.pc.close();
  }
}

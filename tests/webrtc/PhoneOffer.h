#pragma once

#include <string>

/** A phone's offer as Chromium writes it: receive-only Opus under 111. */
inline const std::string kPhoneOffer = "v=0\r\n"
                                       "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
                                       "s=-\r\n"
                                       "t=0 0\r\n"
                                       "a=group:BUNDLE 0\r\n"
                                       "a=msid-semantic: WMS\r\n"
                                       "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
                                       "c=IN IP4 0.0.0.0\r\n"
                                       "a=rtcp:9 IN IP4 0.0.0.0\r\n"
                                       "a=ice-ufrag:Xq3b\r\n"
                                       "a=ice-pwd:k7mJ0a5CwWcA8yvyZ3XbEiYz\r\n"
                                       "a=ice-options:trickle\r\n"
                                       "a=fingerprint:sha-256 6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:5E:D6:BC\r\n"
                                       "a=setup:actpass\r\n"
                                       "a=mid:0\r\n"
                                       "a=recvonly\r\n"
                                       "a=rtcp-mux\r\n"
                                       "a=rtpmap:111 opus/48000/2\r\n"
                                       "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
                                       "a=rtpmap:0 PCMU/8000\r\n";

/** The least a phone can offer: one receive-only Opus track under 111, no other
    codec, no candidates (they would trickle later). Its peer never connects,
    so an engine answering it holds a pipeline waiting for ICE. */
inline const std::string kMinimalPhoneOffer = "v=0\r\n"
                                              "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
                                              "s=-\r\n"
                                              "t=0 0\r\n"
                                              "a=group:BUNDLE 0\r\n"
                                              "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                                              "c=IN IP4 0.0.0.0\r\n"
                                              "a=ice-ufrag:Xq3b\r\n"
                                              "a=ice-pwd:k7mJ0a5CwWcA8yvyZ3XbEiYz\r\n"
                                              "a=fingerprint:sha-256 6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:5E:D6:BC\r\n"
                                              "a=setup:actpass\r\n"
                                              "a=mid:0\r\n"
                                              "a=recvonly\r\n"
                                              "a=rtcp-mux\r\n"
                                              "a=rtpmap:111 opus/48000/2\r\n";

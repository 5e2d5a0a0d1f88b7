// The entry point that esbuild bundles into one script for the test page: the
// WHEP players from the npm registry, unchanged, as globals.
import { WebRTCPlayer } from "@eyevinn/webrtc-player";
import { WHEPClient } from "whip-whep/whep.js";

window.WebRTCPlayer = WebRTCPlayer;
window.WHEPClient = WHEPClient;

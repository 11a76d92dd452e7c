// The QR-code image decoder: staging puts the npm package jsqr's dist/jsQR.js here.
"use strict";

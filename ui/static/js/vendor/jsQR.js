// The QR-code image decoder comes here when the contact cards are built.
"use strict";

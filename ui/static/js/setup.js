// The first-run setup: whether setup is needed is asked as soon as this script loads; until the
// answer (or its failure) the page keeps its main area hidden.
"use strict";

var needsSetup = false;
var SETUP_RECOVERY_PHRASE_WORDS = 12;

(function () {
  var connectingTimer = null;

  function byId(id) {
    return document.getElementById(id);
  }

  function stopConnectingDots() {
    if (connectingTimer !== null) clearInterval(connectingTimer);
    connectingTimer = null;
    var dots = byId("setup-connecting-dots");
    if (dots) dots.textContent = ".";
  }

  function clearBackupLayout() {
    document.body.classList.remove("setup-backup-active");
  }

  function hide(element) {
    if (element) element.style.display = "none";
  }

  function enterSetupMode() {
    document.body.classList.add("setup-active");
    clearBackupLayout();
    stopConnectingDots();
    hide(document.querySelector(".sidebar"));
    hide(document.querySelector(".header-right"));
    hide(byId("bottom-bar"));
    hide(byId("uptime"));
    document.querySelectorAll(".view").forEach(function (view) {
      view.classList.remove("active");
    });
    var setupView = byId("view-setup");
    if (setupView) setupView.classList.add("active");
    ["header-mobile-name", "header-mobile-status"].forEach(function (id) {
      var element = byId(id);
      if (element) element.textContent = "";
    });
    var avatar = byId("header-mobile-avatar");
    if (avatar) avatar.replaceChildren();
  }

  function checkSetupStatus() {
    CV.invoke("api_setup_status")
      .then(
        function (status) {
          if (status && status.needs_setup === true) {
            needsSetup = true;
            enterSetupMode();
            return;
          }
          document.body.classList.remove("setup-active", "setup-backup-active");
          stopConnectingDots();
        },
        function (error) {
          CV.diag("warn", "[setup] status check failed:", error);
        }
      )
      .finally(function () {
        document.body.classList.remove("checking-setup");
      });
  }

  checkSetupStatus();
})();

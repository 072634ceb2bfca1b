// The tour pages' side of the tour window: the window marks the page's body with the
// application's class and with the class of the step shown. Loaded before the page's own scripts,
// so the body may not exist yet: classes asked for early are put on it when it comes.
var ksDizevozov = (function () {
  'use strict';
  var added = [];
  var early = [];

  function apply(name) {
    if (document.body)
      document.body.classList.add(name);
    else
      early.push(name);
  }

  document.addEventListener('DOMContentLoaded', function () {
    early.splice(0).forEach(apply);
  });

  return {
    addBodyClass: function (name) {
      if (typeof name !== 'string' || name === '')
        return;
      added.push(name);
      apply(name);
    },
    // Takes off the step classes; the first class the window added names the application and
    // stays, so a page styled per application keeps its look from step to step.
    clearBodyClass: function () {
      var steps = added.splice(1);
      early = early.filter(function (name) { return steps.indexOf(name) < 0; });
      if (document.body)
        steps.forEach(function (name) { document.body.classList.remove(name); });
    }
  };
})();

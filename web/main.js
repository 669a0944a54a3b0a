// The page is built in its own files; this placeholder only shows the window works.
document.documentElement.dataset.ready = 'true';

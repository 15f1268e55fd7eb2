// An empty unit so a library exists before its folder has sources.

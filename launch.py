import velgrin  # noqa: F401  (importing charts the video named on the command line)

// nginx and tinyproxy peers

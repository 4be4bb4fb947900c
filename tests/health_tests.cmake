# Port health and line control: events, statistics, hot-plug, line settings.

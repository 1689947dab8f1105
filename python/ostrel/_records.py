"""What <ostrel/host.h> fixes about the records and the relay's exit statuses."""

# The request record, composed by the host: 133 bytes led by 0x01 and one of
# SHORT_REQUEST_KINDS, or 375 bytes led by 0x01 and one of LONG_REQUEST_KINDS.
SHORT_REQUEST_SIZE = 133
LONG_REQUEST_SIZE = 375
REQUEST_LEAD = 0x01
SHORT_REQUEST_KINDS = b"CF"
LONG_REQUEST_KINDS = b"KM"

# The answer record: exactly this many bytes, and only with RELAY_ANSWERED.
ANSWER_SIZE = 409

# The relay's exit statuses, as Answer.exit_status gives them.
RELAY_ANSWERED = 0
RELAY_REFUSED = 65
RELAY_UNAVAILABLE = 69

# The version of <ostrel/host.h> this package is written for; ostrel.version is the
# loaded library's.
VERSION_MAJOR = 0
VERSION_MINOR = 9
VERSION_PATCH = 0

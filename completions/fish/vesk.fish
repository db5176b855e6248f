# fish completion for vesk, the sender's client (its options take one dash).
complete -c vesk -f
complete -c vesk -o at -x -d 'Do not allow access before this RFC 3339 time'
complete -c vesk -o burn -d 'Delete on first successful view'
complete -c vesk -o expire -x -a '30m 1h 24h 7d 30d' -d 'Lifetime: a duration or a number of days'
complete -c vesk -o file -r -d 'Read the secret from this file instead of stdin'
complete -c vesk -o passphrase -x -d 'Wrap the key with a passphrase'
complete -c vesk -o token -x -d 'Bearer token for the service'
complete -c vesk -o url -x -d 'Base address of the service'
complete -c vesk -o views -x -d 'Maximum number of views'
complete -c vesk -o help -d 'Show the options and stop'

# fish completion for vesk-server, the sharing service. Every option also
# has an environment variable; see vesk-server(8).
complete -c vesk-server -f
complete -c vesk-server -l listen -x -d 'Address to listen on (ADDR:PORT)'
complete -c vesk-server -l base-path -x -d 'Path under which everything is served'
complete -c vesk-server -l metrics-listen -x -d 'Serve /metrics on this address alone'
complete -c vesk-server -l store -x -a 'sqlite: postgresql://' -d 'Where secrets are kept'
complete -c vesk-server -l db -r -d 'The SQLite file where secrets are kept'
complete -c vesk-server -l max-stored-bytes -x -d 'Most sealed bytes stored at once'
complete -c vesk-server -l max-client-stored-bytes -x -d "Most sealed bytes one client's secrets hold at once"
complete -c vesk-server -l store-timeout -x -d 'How long a request waits for the database'
complete -c vesk-server -l ready-timeout -x -d 'How long /readyz waits for the database'
complete -c vesk-server -l store-workers -x -d 'Threads that wait on the database'
complete -c vesk-server -l sweep-interval -x -d 'How often expired secrets are deleted'
complete -c vesk-server -l max-bytes -x -d 'Largest sealed secret accepted'
complete -c vesk-server -l max-lifetime -x -d 'Longest lifetime accepted'
complete -c vesk-server -l token-file -r -d 'File of the bearer tokens that uploads need'
complete -c vesk-server -l compose -x -a 'open token off' -d 'Who may use the page that seals and sends secrets'
complete -c vesk-server -l max-connections -x -d 'Connections open at once'
complete -c vesk-server -l max-client-connections -x -d 'Connections open at once from one client address'
complete -c vesk-server -l header-timeout -x -d "Time for a request's whole header block"
complete -c vesk-server -l body-timeout -x -d "Time for a request's whole body"
complete -c vesk-server -l idle-timeout -x -d 'How long a connection may wait for its next request'
complete -c vesk-server -l send-timeout -x -d 'Time for the client to take a whole answer'
complete -c vesk-server -l open-lease -x -d 'How long an open holds a view until its key is asked for'
complete -c vesk-server -l ticket-lifetime -x -d 'How long a given key may be asked for again'
complete -c vesk-server -l max-client-uploads -x -d 'Uploads a minute from one client'
complete -c vesk-server -l min-transfer-rate -x -d 'Bytes a second a body or an answer must move'
complete -c vesk-server -l rate-window -x -d 'The span over which the transfer rate is judged'
complete -c vesk-server -l max-client-buffered-bytes -x -d "Memory one client's uploads and answers may hold"
complete -c vesk-server -l send-buffer-bytes -x -d "The kernel's send queue of each connection"
complete -c vesk-server -l secret-memory -x -d 'Locked memory for the secrets in flight'
complete -c vesk-server -l trusted-proxy -x -d 'Reverse proxies whose X-Forwarded-For names the client'
complete -c vesk-server -l shutdown-timeout -x -d 'Time that requests in flight get after SIGTERM'
complete -c vesk-server -l max-header-bytes -x -d 'Largest request line and header fields together'
complete -c vesk-server -l max-header-fields -x -d 'Most header fields in one request'
complete -c vesk-server -l max-buffered-bytes -x -d 'Memory that uploads and answers in flight may hold'
complete -c vesk-server -l hsts -d 'Reached over https: answers carry Strict-Transport-Security'
complete -c vesk-server -l check -d 'Read the settings and the token file, say whether they hold'
complete -c vesk-server -l backup -r -F -d 'Copy the SQLite database to a new file and stop'
complete -c vesk-server -l restore -r -F -d 'Write a backup as the SQLite database and stop'
complete -c vesk-server -l yes -d 'With --restore: restore all the same'
complete -c vesk-server -l version -d 'Print the version and stop'
complete -c vesk-server -s h -l help -d 'Show the options and stop'

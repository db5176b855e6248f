# fish completion for vesk-open, the recipient's client.
# The link is best read from standard input: no file is offered for it.
complete -c vesk-open -f
complete -c vesk-open -s o -l output -r -d 'Where the secret goes: a file, a folder, or -'
complete -c vesk-open -l passphrase-file -r -d 'Read the passphrase from this file'
complete -c vesk-open -s f -l force -d 'Replace an existing file'
complete -c vesk-open -l status -d 'Say whether the secret can be opened, how often and until when'
complete -c vesk-open -l delete -d 'Delete the secret from the service'
complete -c vesk-open -s q -l quiet -d 'Say nothing on standard error but failures'
complete -c vesk-open -s h -l help -d 'Show the help and exit'
complete -c vesk-open -l version -d 'Show the version and exit'

// The viewer page. The key to the secret travels only in the link's
// fragment (after "#"), which the browser never sends to the service: this
// script reads it, fetches the sealed secret only once the person asks for
// it, and opens it here. Secret data reaches the page only through
// textContent, value and a Blob, never as markup.
//
// The service hands the sealed secret out in two steps. The first answer is
// a copy wrapped under a key the service draws for this one open, and
// counts nothing; the view is counted when the second step hands over that
// key. A copy cut off on the way is useless to whoever holds it, and costs
// no view. Before the button, the page asks the service what state the
// secret is in, which counts nothing either.
//
// Every text the page shows is in CATALOGUES, one catalogue per language,
// each with the same messages and the same {placeholders}. A message that
// depends on a count is an object with one text per plural category of its
// language (Intl.PluralRules).
'use strict';

(() => {
  // ---- Catalogues
  const CATALOGUES = {
    en: {
      heading: 'A secret was shared with you',
      titleReady: 'A secret for you',
      titleOpened: 'The secret is open',
      introSealed: 'The secret is sealed. Only this link can open it, and it is opened here, in your browser; the key in the link is never sent to the service.',
      introCountsStrong: 'Opening it counts as a view.',
      introCounts: 'A secret allows a limited number of views (often just one); once they are used up it is deleted for good. Open it only when you are ready to read or save it.',
      stateViews: {
        one: 'It can be opened once more. It expires {when}.',
        other: 'It can be opened {n} more times. It expires {when}.',
      },
      stateLastView: 'This is its last view: once you open it, it is deleted from the service. It expires {when}.',
      whenFormat: '{relative}, {absolute} (your time)',
      utc: 'UTC:',
      passphraseLabel: 'Passphrase',
      passphraseHelp: 'The person who sent the link chose a passphrase; they will have told you separately.',
      showPassphrase: 'Show',
      reveal: 'Reveal secret',
      noPassphrase: 'Enter the passphrase first.',
      deriving: 'Checking the passphrase\u2026 this takes a moment.',
      wrongPassphrase: 'Wrong passphrase: it does not open this link. Nothing was fetched and the secret is still there. Check the passphrase and try again; if you are sure it is right, the link may be damaged.',
      fetching: 'Opening the secret\u2026',
      progress: '{done} of {total} ({share})',
      progressAnnounce: '{share} received',
      opened: 'The secret is open.',
      inUse: 'Someone else is opening this secret right now. This page waits and tries again by itself for up to two minutes; no view has been counted.',
      busyTitle: 'Someone else is opening this secret',
      busyText: 'Someone else is opening this secret right now. No view has been counted here. This page checks again by itself and offers the button as soon as the secret can be opened.',
      notYetTitle: 'This secret is not available yet',
      notYetText: 'The sender chose when it can be opened: it opens {when}. Nothing was fetched and no view was counted. Leave this page open and the button appears by itself, or come back then.',
      notYetNoTime: 'The sender chose a time before which it cannot be opened. No view was counted; try again later.',
      goneTitle: 'This secret is gone',
      goneText: 'It has expired, has been viewed as many times as allowed, or never existed. Ask the sender to share it again if you still need it.',
      earlierTitle: 'You already opened this secret here',
      earlierLast: 'You opened this secret in this tab at {time}; that was its last view, so it is now deleted from the service and cannot be shown again. If you did not keep it, ask the sender to share it again.',
      earlierMore: 'You opened this secret in this tab at {time}. The key was then removed from the address, so that it does not stay in the browser history. To open it again, use the link you were given.',
      damagedTitle: 'This link is damaged or incomplete',
      damagedText: 'The key part of the link (after "#") is missing or has been altered, so the secret cannot be opened with it. Nothing was fetched and no view was counted. Check that you copied the whole link, or ask the sender for it again.',
      damagedBlob: 'The secret was fetched, but the key in this link does not open it: the link has probably been cut short or altered. This view has been counted. Ask the sender to share the secret again.',
      unreadableTitle: 'This secret cannot be shown',
      unreadableText: 'The secret was opened, but its contents are not in a form this page understands. This view has been counted.',
      insecureTitle: 'This page cannot open the secret here',
      insecureText: 'This page was loaded over plain http, and browsers offer the cryptography it needs only on secure pages. Nothing was fetched and no view was counted: the secret is still there. Ask the sender for a link that starts with https://, or open this link where the page is served over https or from this computer (localhost).',
      lostTitle: 'The secret did not arrive',
      lostText: 'The connection failed before the whole secret arrived. No view was counted. Check your connection and try again with the button; this page still holds the key.',
      keyLost: 'The secret arrived, but the connection failed while this page asked the service for the last piece it needs to open it. The service may have counted this as a view. Check your connection and try again with the button: for a few minutes the service hands out the same piece again without counting another view.',
      inUseTooLongTitle: 'The secret could not be opened yet',
      inUseTooLongText: 'Someone else was opening this secret the whole time this page waited, for two minutes. No view was counted here. Try again with the button in a little while.',
      lapsedTitle: 'The secret could not be opened',
      lapsedText: 'This page tried several times, but each time the service let go of the copy it had handed out before this page could finish opening it. Try again with the button in a little while.',
      unavailableTitle: 'The service is busy',
      unavailableText: 'The service cannot hand out the secret right now: it is overloaded, or its storage cannot be reached. No view was counted. Try again in a few minutes with the button.',
      serverError: 'The service could not hand out the secret (status {status}). Try again in a while.',
      badAnswer: 'The service sent an answer this page cannot read, and the view may have been counted. Try again in a while.',
      counted: 'This view has been counted.',
      viewsLeftAfter: {
        one: 'The link can open it once more until the secret expires {when}.',
        other: 'The link can open it {n} more times until the secret expires {when}.',
      },
      lastView: 'That was the last view allowed: the secret is now deleted from the service, and this link will not open it again. Keep what you need before you leave this page.',
      viewsUnknown: 'If it was the last view allowed, the secret is now deleted from the service and this link will not open it again: keep what you need before you leave this page.',
      textHeading: 'The secret',
      textLabel: 'Secret text',
      copy: 'Copy to clipboard',
      copied: 'Copied.',
      copyFailed: 'Could not copy: select the text and copy it yourself.',
      fileHeading: 'The secret is a file',
      fileName: 'Name:',
      fileSize: 'Size:',
      exactSize: 'Exact size',
      nameHidden: {
        one: 'This name holds a character that is invisible or turns the text after it around (marked above as U+…); such characters can make a name look like another. The file is saved without it, as \u201c{name}\u201d.',
        other: 'This name holds {n} characters that are invisible or turn the text after them around (marked above as U+…); such characters can make a name look like another. The file is saved without them, as \u201c{name}\u201d.',
      },
      saveAs: 'Save as \u201c{name}\u201d',
    },
    de: {
      heading: 'Jemand hat ein Geheimnis mit Ihnen geteilt',
      titleReady: 'Ein Geheimnis für Sie',
      titleOpened: 'Das Geheimnis ist geöffnet',
      introSealed: 'Das Geheimnis ist versiegelt. Nur dieser Link kann es öffnen, und es wird hier in Ihrem Browser geöffnet; der Schlüssel im Link wird nie an den Dienst gesendet.',
      introCountsStrong: 'Jedes Öffnen zählt als Abruf.',
      introCounts: 'Ein Geheimnis lässt sich nur begrenzt oft abrufen (oft nur einmal); danach wird es endgültig gelöscht. Öffnen Sie es erst, wenn Sie bereit sind, es zu lesen oder zu speichern.',
      stateViews: {
        one: 'Es kann noch einmal geöffnet werden. Es läuft ab: {when}.',
        other: 'Es kann noch {n}-mal geöffnet werden. Es läuft ab: {when}.',
      },
      stateLastView: 'Dies ist der letzte Abruf: Sobald Sie es öffnen, wird es beim Dienst gelöscht. Es läuft ab: {when}.',
      whenFormat: '{relative}, {absolute} (Ihre Ortszeit)',
      utc: 'UTC:',
      passphraseLabel: 'Passphrase',
      passphraseHelp: 'Die Person, die Ihnen den Link geschickt hat, hat eine Passphrase gewählt und sie Ihnen auf anderem Weg mitgeteilt.',
      showPassphrase: 'Anzeigen',
      reveal: 'Geheimnis öffnen',
      noPassphrase: 'Geben Sie zuerst die Passphrase ein.',
      deriving: 'Die Passphrase wird geprüft\u2026 das dauert einen Moment.',
      wrongPassphrase: 'Falsche Passphrase: Sie öffnet diesen Link nicht. Es wurde nichts abgerufen, und das Geheimnis ist noch da. Prüfen Sie die Passphrase und versuchen Sie es erneut; wenn Sie sicher sind, dass sie stimmt, ist der Link vielleicht beschädigt.',
      fetching: 'Das Geheimnis wird geöffnet\u2026',
      progress: '{done} von {total} ({share})',
      progressAnnounce: '{share} empfangen',
      opened: 'Das Geheimnis ist geöffnet.',
      inUse: 'Gerade öffnet jemand anderes dieses Geheimnis. Diese Seite wartet und versucht es bis zu zwei Minuten lang von selbst erneut; es wurde kein Abruf gezählt.',
      busyTitle: 'Jemand anderes öffnet dieses Geheimnis',
      busyText: 'Gerade öffnet jemand anderes dieses Geheimnis. Hier wurde kein Abruf gezählt. Diese Seite fragt von selbst erneut nach und zeigt die Schaltfläche, sobald sich das Geheimnis öffnen lässt.',
      notYetTitle: 'Dieses Geheimnis ist noch nicht verfügbar',
      notYetText: 'Die Person, die es geteilt hat, hat festgelegt, ab wann es sich öffnen lässt: {when}. Es wurde nichts abgerufen und kein Abruf gezählt. Lassen Sie diese Seite offen, dann erscheint die Schaltfläche von selbst, oder kommen Sie dann wieder.',
      notYetNoTime: 'Die Person, die es geteilt hat, hat einen Zeitpunkt festgelegt, vor dem es sich nicht öffnen lässt. Es wurde kein Abruf gezählt; versuchen Sie es später erneut.',
      goneTitle: 'Dieses Geheimnis ist nicht mehr da',
      goneText: 'Es ist abgelaufen, wurde so oft abgerufen wie erlaubt oder hat nie existiert. Bitten Sie die Person, die es geteilt hat, es erneut zu teilen, falls Sie es noch brauchen.',
      earlierTitle: 'Sie haben dieses Geheimnis hier schon geöffnet',
      earlierLast: 'Sie haben dieses Geheimnis um {time} in diesem Tab geöffnet; das war der letzte Abruf. Es ist jetzt beim Dienst gelöscht und kann nicht noch einmal angezeigt werden. Falls Sie es nicht gespeichert haben, bitten Sie die Person, die es geteilt hat, es erneut zu teilen.',
      earlierMore: 'Sie haben dieses Geheimnis um {time} in diesem Tab geöffnet. Danach wurde der Schlüssel aus der Adresse entfernt, damit er nicht im Browserverlauf bleibt. Um es erneut zu öffnen, verwenden Sie den Link, den Sie erhalten haben.',
      damagedTitle: 'Dieser Link ist beschädigt oder unvollständig',
      damagedText: 'Der Schlüsselteil des Links (nach „#“) fehlt oder wurde verändert, daher lässt sich das Geheimnis damit nicht öffnen. Es wurde nichts abgerufen und kein Abruf gezählt. Prüfen Sie, ob Sie den ganzen Link kopiert haben, oder bitten Sie die Person, die ihn geschickt hat, erneut darum.',
      damagedBlob: 'Das Geheimnis wurde abgerufen, aber der Schlüssel in diesem Link öffnet es nicht: Der Link wurde wahrscheinlich gekürzt oder verändert. Dieser Abruf wurde gezählt. Bitten Sie die Person, die es geteilt hat, es erneut zu teilen.',
      unreadableTitle: 'Dieses Geheimnis kann nicht angezeigt werden',
      unreadableText: 'Das Geheimnis wurde geöffnet, aber sein Inhalt liegt in einer Form vor, die diese Seite nicht versteht. Dieser Abruf wurde gezählt.',
      insecureTitle: 'Diese Seite kann das Geheimnis hier nicht öffnen',
      insecureText: 'Diese Seite wurde über einfaches http geladen, und Browser bieten die nötige Kryptografie nur auf sicheren Seiten an. Es wurde nichts abgerufen und kein Abruf gezählt: Das Geheimnis ist noch da. Bitten Sie um einen Link, der mit https:// beginnt, oder öffnen Sie diesen Link dort, wo die Seite über https oder von diesem Computer (localhost) ausgeliefert wird.',
      lostTitle: 'Das Geheimnis ist nicht angekommen',
      lostText: 'Die Verbindung ist abgebrochen, bevor das ganze Geheimnis angekommen ist. Es wurde kein Abruf gezählt. Prüfen Sie Ihre Verbindung und versuchen Sie es mit der Schaltfläche erneut; diese Seite hat den Schlüssel noch.',
      keyLost: 'Das Geheimnis ist angekommen, aber die Verbindung ist abgebrochen, während diese Seite den Dienst um das letzte Stück bat, das sie zum Öffnen braucht. Der Dienst hat dies womöglich als Abruf gezählt. Prüfen Sie Ihre Verbindung und versuchen Sie es mit der Schaltfläche erneut: Einige Minuten lang gibt der Dienst dasselbe Stück noch einmal heraus, ohne einen weiteren Abruf zu zählen.',
      inUseTooLongTitle: 'Das Geheimnis ließ sich noch nicht öffnen',
      inUseTooLongText: 'Während der ganzen zwei Minuten, die diese Seite gewartet hat, hat jemand anderes dieses Geheimnis geöffnet. Hier wurde kein Abruf gezählt. Versuchen Sie es in Kürze mit der Schaltfläche erneut.',
      lapsedTitle: 'Das Geheimnis ließ sich nicht öffnen',
      lapsedText: 'Diese Seite hat es mehrmals versucht, aber jedes Mal hat der Dienst die ausgegebene Kopie wieder freigegeben, bevor diese Seite sie öffnen konnte. Versuchen Sie es in Kürze mit der Schaltfläche erneut.',
      unavailableTitle: 'Der Dienst ist ausgelastet',
      unavailableText: 'Der Dienst kann das Geheimnis gerade nicht herausgeben: Er ist überlastet, oder sein Speicher ist nicht erreichbar. Es wurde kein Abruf gezählt. Versuchen Sie es in einigen Minuten mit der Schaltfläche erneut.',
      serverError: 'Der Dienst konnte das Geheimnis nicht herausgeben (Status {status}). Versuchen Sie es später erneut.',
      badAnswer: 'Der Dienst hat eine Antwort geschickt, die diese Seite nicht lesen kann; der Abruf wurde womöglich gezählt. Versuchen Sie es später erneut.',
      counted: 'Dieser Abruf wurde gezählt.',
      viewsLeftAfter: {
        one: 'Der Link kann es noch einmal öffnen, bis das Geheimnis abläuft: {when}.',
        other: 'Der Link kann es noch {n}-mal öffnen, bis das Geheimnis abläuft: {when}.',
      },
      lastView: 'Das war der letzte erlaubte Abruf: Das Geheimnis ist jetzt beim Dienst gelöscht, und dieser Link öffnet es nicht mehr. Sichern Sie, was Sie brauchen, bevor Sie diese Seite verlassen.',
      viewsUnknown: 'Falls das der letzte erlaubte Abruf war, ist das Geheimnis jetzt beim Dienst gelöscht, und dieser Link öffnet es nicht mehr: Sichern Sie, was Sie brauchen, bevor Sie diese Seite verlassen.',
      textHeading: 'Das Geheimnis',
      textLabel: 'Text des Geheimnisses',
      copy: 'In die Zwischenablage kopieren',
      copied: 'Kopiert.',
      copyFailed: 'Kopieren nicht möglich: Markieren Sie den Text und kopieren Sie ihn selbst.',
      fileHeading: 'Das Geheimnis ist eine Datei',
      fileName: 'Name:',
      fileSize: 'Größe:',
      exactSize: 'Genaue Größe',
      nameHidden: {
        one: 'Dieser Name enthält ein Zeichen, das unsichtbar ist oder den Text danach umdreht (oben als U+… markiert); solche Zeichen können einen Namen wie einen anderen aussehen lassen. Die Datei wird ohne dieses Zeichen gespeichert, als „{name}“.',
        other: 'Dieser Name enthält {n} Zeichen, die unsichtbar sind oder den Text danach umdrehen (oben als U+… markiert); solche Zeichen können einen Namen wie einen anderen aussehen lassen. Die Datei wird ohne diese Zeichen gespeichert, als „{name}“.',
      },
      saveAs: 'Als „{name}“ speichern',
    },
    fr: {
      heading: 'Quelqu\u2019un vous a transmis un secret',
      titleReady: 'Un secret pour vous',
      titleOpened: 'Le secret est ouvert',
      introSealed: 'Le secret est scellé. Seul ce lien peut l\u2019ouvrir, et il s\u2019ouvre ici, dans votre navigateur\u00a0; la clé contenue dans le lien n\u2019est jamais envoyée au service.',
      introCountsStrong: 'L\u2019ouvrir compte comme une consultation.',
      introCounts: 'Un secret ne peut être consulté qu\u2019un nombre limité de fois (souvent une seule)\u00a0; ensuite, il est supprimé définitivement. Ne l\u2019ouvrez que lorsque vous êtes prêt à le lire ou à l\u2019enregistrer.',
      stateViews: {
        one: 'Il peut encore être ouvert une fois. Il expire {when}.',
        many: 'Il peut encore être ouvert {n}\u00a0fois. Il expire {when}.',
        other: 'Il peut encore être ouvert {n}\u00a0fois. Il expire {when}.',
      },
      stateLastView: 'C\u2019est sa dernière consultation\u00a0: dès que vous l\u2019ouvrez, il est supprimé du service. Il expire {when}.',
      whenFormat: '{relative}, {absolute} (heure locale)',
      utc: 'UTC\u00a0:',
      passphraseLabel: 'Phrase secrète',
      passphraseHelp: 'La personne qui vous a envoyé le lien a choisi une phrase secrète\u00a0; elle vous l\u2019a communiquée par un autre moyen.',
      showPassphrase: 'Afficher',
      reveal: 'Révéler le secret',
      noPassphrase: 'Saisissez d\u2019abord la phrase secrète.',
      deriving: 'Vérification de la phrase secrète\u2026 cela prend un instant.',
      wrongPassphrase: 'Phrase secrète incorrecte\u00a0: elle n\u2019ouvre pas ce lien. Rien n\u2019a été récupéré et le secret est toujours là. Vérifiez la phrase secrète et réessayez\u00a0; si vous êtes sûr qu\u2019elle est juste, le lien est peut-être endommagé.',
      fetching: 'Ouverture du secret\u2026',
      progress: '{done} sur {total} ({share})',
      progressAnnounce: '{share} reçus',
      opened: 'Le secret est ouvert.',
      inUse: 'Quelqu\u2019un d\u2019autre est en train d\u2019ouvrir ce secret. Cette page patiente et réessaie d\u2019elle-même pendant deux minutes au plus\u00a0; aucune consultation n\u2019a été comptée.',
      busyTitle: 'Quelqu\u2019un d\u2019autre ouvre ce secret',
      busyText: 'Quelqu\u2019un d\u2019autre est en train d\u2019ouvrir ce secret. Aucune consultation n\u2019a été comptée ici. Cette page vérifie de nouveau d\u2019elle-même et affiche le bouton dès que le secret peut être ouvert.',
      notYetTitle: 'Ce secret n\u2019est pas encore disponible',
      notYetText: 'La personne qui l\u2019a partagé a choisi quand il pourra être ouvert\u00a0: {when}. Rien n\u2019a été récupéré et aucune consultation n\u2019a été comptée. Laissez cette page ouverte\u00a0: le bouton apparaîtra de lui-même. Ou revenez à ce moment-là.',
      notYetNoTime: 'La personne qui l\u2019a partagé a choisi un moment avant lequel il ne peut pas être ouvert. Aucune consultation n\u2019a été comptée\u00a0; réessayez plus tard.',
      goneTitle: 'Ce secret n\u2019existe plus',
      goneText: 'Il a expiré, a été consulté autant de fois que permis, ou n\u2019a jamais existé. Demandez à la personne qui l\u2019a partagé de le partager à nouveau si vous en avez encore besoin.',
      earlierTitle: 'Vous avez déjà ouvert ce secret ici',
      earlierLast: 'Vous avez ouvert ce secret dans cet onglet à {time}\u00a0; c\u2019était sa dernière consultation. Il est maintenant supprimé du service et ne peut plus être affiché. Si vous ne l\u2019avez pas conservé, demandez à la personne qui l\u2019a partagé de le partager à nouveau.',
      earlierMore: 'Vous avez ouvert ce secret dans cet onglet à {time}. La clé a ensuite été retirée de l\u2019adresse pour ne pas rester dans l\u2019historique du navigateur. Pour l\u2019ouvrir à nouveau, utilisez le lien que vous avez reçu.',
      damagedTitle: 'Ce lien est endommagé ou incomplet',
      damagedText: 'La partie clé du lien (après «\u00a0#\u00a0») manque ou a été modifiée\u00a0: le secret ne peut pas être ouvert avec ce lien. Rien n\u2019a été récupéré et aucune consultation n\u2019a été comptée. Vérifiez que vous avez copié le lien en entier, ou demandez-le à nouveau à la personne qui l\u2019a envoyé.',
      damagedBlob: 'Le secret a été récupéré, mais la clé de ce lien ne l\u2019ouvre pas\u00a0: le lien a probablement été tronqué ou modifié. Cette consultation a été comptée. Demandez à la personne qui l\u2019a partagé de le partager à nouveau.',
      unreadableTitle: 'Ce secret ne peut pas être affiché',
      unreadableText: 'Le secret a été ouvert, mais son contenu n\u2019est pas dans une forme que cette page comprend. Cette consultation a été comptée.',
      insecureTitle: 'Cette page ne peut pas ouvrir le secret ici',
      insecureText: 'Cette page a été chargée en http simple, et les navigateurs n\u2019offrent la cryptographie dont elle a besoin que sur les pages sécurisées. Rien n\u2019a été récupéré et aucune consultation n\u2019a été comptée\u00a0: le secret est toujours là. Demandez un lien qui commence par https://, ou ouvrez ce lien là où la page est servie en https ou depuis cet ordinateur (localhost).',
      lostTitle: 'Le secret n\u2019est pas arrivé',
      lostText: 'La connexion a échoué avant que le secret n\u2019arrive en entier. Aucune consultation n\u2019a été comptée. Vérifiez votre connexion et réessayez avec le bouton\u00a0; cette page a toujours la clé.',
      keyLost: 'Le secret est arrivé, mais la connexion a échoué pendant que cette page demandait au service la dernière pièce nécessaire pour l\u2019ouvrir. Le service a peut-être compté une consultation. Vérifiez votre connexion et réessayez avec le bouton\u00a0: pendant quelques minutes, le service redonne la même pièce sans compter d\u2019autre consultation.',
      inUseTooLongTitle: 'Le secret n\u2019a pas encore pu être ouvert',
      inUseTooLongText: 'Quelqu\u2019un d\u2019autre ouvrait ce secret pendant toutes les deux minutes d\u2019attente de cette page. Aucune consultation n\u2019a été comptée ici. Réessayez avec le bouton dans un petit moment.',
      lapsedTitle: 'Le secret n\u2019a pas pu être ouvert',
      lapsedText: 'Cette page a essayé plusieurs fois, mais chaque fois le service a libéré la copie qu\u2019il avait remise avant que cette page ne finisse de l\u2019ouvrir. Réessayez avec le bouton dans un petit moment.',
      unavailableTitle: 'Le service est occupé',
      unavailableText: 'Le service ne peut pas remettre le secret pour le moment\u00a0: il est surchargé, ou son stockage est injoignable. Aucune consultation n\u2019a été comptée. Réessayez avec le bouton dans quelques minutes.',
      serverError: 'Le service n\u2019a pas pu remettre le secret (statut {status}). Réessayez dans un moment.',
      badAnswer: 'Le service a envoyé une réponse que cette page ne sait pas lire, et la consultation a peut-être été comptée. Réessayez dans un moment.',
      counted: 'Cette consultation a été comptée.',
      viewsLeftAfter: {
        one: 'Le lien peut encore l\u2019ouvrir une fois d\u2019ici à son expiration, {when}.',
        many: 'Le lien peut encore l\u2019ouvrir {n}\u00a0fois d\u2019ici à son expiration, {when}.',
        other: 'Le lien peut encore l\u2019ouvrir {n}\u00a0fois d\u2019ici à son expiration, {when}.',
      },
      lastView: 'C\u2019était la dernière consultation permise\u00a0: le secret est maintenant supprimé du service, et ce lien ne l\u2019ouvrira plus. Gardez ce dont vous avez besoin avant de quitter cette page.',
      viewsUnknown: 'Si c\u2019était la dernière consultation permise, le secret est maintenant supprimé du service et ce lien ne l\u2019ouvrira plus\u00a0: gardez ce dont vous avez besoin avant de quitter cette page.',
      textHeading: 'Le secret',
      textLabel: 'Texte du secret',
      copy: 'Copier dans le presse-papiers',
      copied: 'Copié.',
      copyFailed: 'Copie impossible\u00a0: sélectionnez le texte et copiez-le vous-même.',
      fileHeading: 'Le secret est un fichier',
      fileName: 'Nom\u00a0:',
      fileSize: 'Taille\u00a0:',
      exactSize: 'Taille exacte',
      nameHidden: {
        one: 'Ce nom contient un caractère invisible ou qui inverse le sens du texte qui le suit (signalé ci-dessus par U+…)\u00a0; de tels caractères peuvent faire passer un nom pour un autre. Le fichier est enregistré sans lui, sous le nom «\u00a0{name}\u00a0».',
        many: 'Ce nom contient {n}\u00a0caractères invisibles ou qui inversent le sens du texte qui les suit (signalés ci-dessus par U+…)\u00a0; de tels caractères peuvent faire passer un nom pour un autre. Le fichier est enregistré sans eux, sous le nom «\u00a0{name}\u00a0».',
        other: 'Ce nom contient {n}\u00a0caractères invisibles ou qui inversent le sens du texte qui les suit (signalés ci-dessus par U+…)\u00a0; de tels caractères peuvent faire passer un nom pour un autre. Le fichier est enregistré sans eux, sous le nom «\u00a0{name}\u00a0».',
      },
      saveAs: 'Enregistrer sous «\u00a0{name}\u00a0»',
    },
    es: {
      heading: 'Alguien ha compartido un secreto contigo',
      titleReady: 'Un secreto para ti',
      titleOpened: 'El secreto está abierto',
      introSealed: 'El secreto está sellado. Solo este enlace puede abrirlo, y se abre aquí, en tu navegador; la clave del enlace nunca se envía al servicio.',
      introCountsStrong: 'Abrirlo cuenta como una visualización.',
      introCounts: 'Un secreto admite un número limitado de visualizaciones (a menudo solo una); cuando se agotan, se elimina para siempre. Ábrelo solo cuando estés listo para leerlo o guardarlo.',
      stateViews: {
        one: 'Se puede abrir una vez más. Caduca {when}.',
        many: 'Se puede abrir {n} veces más. Caduca {when}.',
        other: 'Se puede abrir {n} veces más. Caduca {when}.',
      },
      stateLastView: 'Es su última visualización: en cuanto lo abras, se eliminará del servicio. Caduca {when}.',
      whenFormat: '{relative}, {absolute} (tu hora local)',
      utc: 'UTC:',
      passphraseLabel: 'Frase de contraseña',
      passphraseHelp: 'La persona que te envió el enlace eligió una frase de contraseña y te la habrá comunicado por otra vía.',
      showPassphrase: 'Mostrar',
      reveal: 'Revelar el secreto',
      noPassphrase: 'Primero escribe la frase de contraseña.',
      deriving: 'Comprobando la frase de contraseña\u2026 tarda un momento.',
      wrongPassphrase: 'Frase de contraseña incorrecta: no abre este enlace. No se ha descargado nada y el secreto sigue ahí. Revisa la frase de contraseña y vuelve a intentarlo; si estás seguro de que es correcta, puede que el enlace esté dañado.',
      fetching: 'Abriendo el secreto\u2026',
      progress: '{done} de {total} ({share})',
      progressAnnounce: '{share} recibido',
      opened: 'El secreto está abierto.',
      inUse: 'Otra persona está abriendo este secreto ahora mismo. Esta página espera y vuelve a intentarlo por sí sola durante un máximo de dos minutos; no se ha contado ninguna visualización.',
      busyTitle: 'Otra persona está abriendo este secreto',
      busyText: 'Otra persona está abriendo este secreto ahora mismo. Aquí no se ha contado ninguna visualización. Esta página vuelve a comprobarlo por sí sola y muestra el botón en cuanto el secreto se pueda abrir.',
      notYetTitle: 'Este secreto aún no está disponible',
      notYetText: 'Quien lo compartió eligió cuándo se puede abrir: {when}. No se ha descargado nada ni se ha contado ninguna visualización. Si dejas esta página abierta, el botón aparecerá por sí solo; también puedes volver a esa hora.',
      notYetNoTime: 'Quien lo compartió eligió un momento antes del cual no se puede abrir. No se ha contado ninguna visualización; vuelve a intentarlo más tarde.',
      goneTitle: 'Este secreto ya no existe',
      goneText: 'Ha caducado, se ha visto tantas veces como se permitía o nunca existió. Si todavía lo necesitas, pide a quien lo compartió que vuelva a compartirlo.',
      earlierTitle: 'Ya abriste este secreto aquí',
      earlierLast: 'Abriste este secreto en esta pestaña a las {time}; esa fue su última visualización, así que ya se ha eliminado del servicio y no se puede volver a mostrar. Si no lo guardaste, pide a quien lo compartió que vuelva a compartirlo.',
      earlierMore: 'Abriste este secreto en esta pestaña a las {time}. Después se quitó la clave de la dirección para que no quede en el historial del navegador. Para volver a abrirlo, usa el enlace que recibiste.',
      damagedTitle: 'Este enlace está dañado o incompleto',
      damagedText: 'Falta la parte del enlace con la clave (después de «#») o ha sido alterada, así que el secreto no se puede abrir con él. No se ha descargado nada ni se ha contado ninguna visualización. Comprueba que copiaste el enlace completo o pídeselo de nuevo a quien te lo envió.',
      damagedBlob: 'El secreto se descargó, pero la clave de este enlace no lo abre: probablemente el enlace se cortó o se alteró. Esta visualización se ha contado. Pide a quien lo compartió que vuelva a compartirlo.',
      unreadableTitle: 'Este secreto no se puede mostrar',
      unreadableText: 'El secreto se abrió, pero su contenido no está en un formato que esta página entienda. Esta visualización se ha contado.',
      insecureTitle: 'Esta página no puede abrir el secreto aquí',
      insecureText: 'Esta página se cargó por http simple, y los navegadores solo ofrecen la criptografía que necesita en páginas seguras. No se ha descargado nada ni se ha contado ninguna visualización: el secreto sigue ahí. Pide un enlace que empiece por https://, o abre este enlace donde la página se sirva por https o desde este mismo equipo (localhost).',
      lostTitle: 'El secreto no llegó',
      lostText: 'La conexión falló antes de que llegara el secreto completo. No se ha contado ninguna visualización. Comprueba tu conexión y vuelve a intentarlo con el botón; esta página aún conserva la clave.',
      keyLost: 'El secreto llegó, pero la conexión falló mientras esta página pedía al servicio la última pieza que necesita para abrirlo. Es posible que el servicio lo haya contado como una visualización. Comprueba tu conexión y vuelve a intentarlo con el botón: durante unos minutos, el servicio entrega la misma pieza sin contar otra visualización.',
      inUseTooLongTitle: 'Aún no se pudo abrir el secreto',
      inUseTooLongText: 'Otra persona estuvo abriendo este secreto durante los dos minutos que esperó esta página. Aquí no se ha contado ninguna visualización. Vuelve a intentarlo con el botón dentro de un rato.',
      lapsedTitle: 'No se pudo abrir el secreto',
      lapsedText: 'Esta página lo intentó varias veces, pero en cada ocasión el servicio liberó la copia que había entregado antes de que esta página terminara de abrirla. Vuelve a intentarlo con el botón dentro de un rato.',
      unavailableTitle: 'El servicio está ocupado',
      unavailableText: 'El servicio no puede entregar el secreto ahora mismo: está sobrecargado o no puede acceder a su almacenamiento. No se ha contado ninguna visualización. Vuelve a intentarlo con el botón dentro de unos minutos.',
      serverError: 'El servicio no pudo entregar el secreto (estado {status}). Vuelve a intentarlo dentro de un rato.',
      badAnswer: 'El servicio envió una respuesta que esta página no puede leer, y puede que la visualización se haya contado. Vuelve a intentarlo dentro de un rato.',
      counted: 'Esta visualización se ha contado.',
      viewsLeftAfter: {
        one: 'El enlace puede abrirlo una vez más hasta que el secreto caduque, {when}.',
        many: 'El enlace puede abrirlo {n} veces más hasta que el secreto caduque, {when}.',
        other: 'El enlace puede abrirlo {n} veces más hasta que el secreto caduque, {when}.',
      },
      lastView: 'Esa era la última visualización permitida: el secreto ya se ha eliminado del servicio y este enlace no volverá a abrirlo. Guarda lo que necesites antes de salir de esta página.',
      viewsUnknown: 'Si era la última visualización permitida, el secreto ya se ha eliminado del servicio y este enlace no volverá a abrirlo: guarda lo que necesites antes de salir de esta página.',
      textHeading: 'El secreto',
      textLabel: 'Texto del secreto',
      copy: 'Copiar al portapapeles',
      copied: 'Copiado.',
      copyFailed: 'No se pudo copiar: selecciona el texto y cópialo tú mismo.',
      fileHeading: 'El secreto es un archivo',
      fileName: 'Nombre:',
      fileSize: 'Tamaño:',
      exactSize: 'Tamaño exacto',
      nameHidden: {
        one: 'Este nombre contiene un carácter invisible o que invierte el texto que lo sigue (marcado arriba como U+…); estos caracteres pueden hacer que un nombre parezca otro. El archivo se guarda sin él, como «{name}».',
        many: 'Este nombre contiene {n} caracteres invisibles o que invierten el texto que los sigue (marcados arriba como U+…); estos caracteres pueden hacer que un nombre parezca otro. El archivo se guarda sin ellos, como «{name}».',
        other: 'Este nombre contiene {n} caracteres invisibles o que invierten el texto que los sigue (marcados arriba como U+…); estos caracteres pueden hacer que un nombre parezca otro. El archivo se guarda sin ellos, como «{name}».',
      },
      saveAs: 'Guardar como «{name}»',
    },
    'pt-BR': {
      heading: 'Alguém compartilhou um segredo com você',
      titleReady: 'Um segredo para você',
      titleOpened: 'O segredo está aberto',
      introSealed: 'O segredo está lacrado. Só este link pode abri-lo, e ele é aberto aqui, no seu navegador; a chave do link nunca é enviada ao serviço.',
      introCountsStrong: 'Abrir conta como uma visualização.',
      introCounts: 'Um segredo permite um número limitado de visualizações (muitas vezes só uma); quando elas acabam, ele é apagado para sempre. Abra-o só quando estiver pronto para ler ou salvar.',
      stateViews: {
        one: 'Ele pode ser aberto mais uma vez. Expira {when}.',
        many: 'Ele pode ser aberto mais {n} vezes. Expira {when}.',
        other: 'Ele pode ser aberto mais {n} vezes. Expira {when}.',
      },
      stateLastView: 'Esta é a última visualização: assim que você abrir, ele será apagado do serviço. Expira {when}.',
      whenFormat: '{relative}, {absolute} (seu horário)',
      utc: 'UTC:',
      passphraseLabel: 'Frase secreta',
      passphraseHelp: 'Quem enviou o link escolheu uma frase secreta e deve ter passado ela para você por outro meio.',
      showPassphrase: 'Mostrar',
      reveal: 'Revelar o segredo',
      noPassphrase: 'Digite a frase secreta primeiro.',
      deriving: 'Verificando a frase secreta\u2026 isso leva um instante.',
      wrongPassphrase: 'Frase secreta errada: ela não abre este link. Nada foi baixado e o segredo continua lá. Confira a frase secreta e tente de novo; se tiver certeza de que está certa, o link pode estar danificado.',
      fetching: 'Abrindo o segredo\u2026',
      progress: '{done} de {total} ({share})',
      progressAnnounce: '{share} recebido',
      opened: 'O segredo está aberto.',
      inUse: 'Outra pessoa está abrindo este segredo agora. Esta página espera e tenta de novo sozinha por até dois minutos; nenhuma visualização foi contada.',
      busyTitle: 'Outra pessoa está abrindo este segredo',
      busyText: 'Outra pessoa está abrindo este segredo agora. Nenhuma visualização foi contada aqui. Esta página verifica de novo sozinha e mostra o botão assim que o segredo puder ser aberto.',
      notYetTitle: 'Este segredo ainda não está disponível',
      notYetText: 'Quem compartilhou escolheu quando ele pode ser aberto: {when}. Nada foi baixado e nenhuma visualização foi contada. Deixe esta página aberta e o botão aparece sozinho, ou volte nesse horário.',
      notYetNoTime: 'Quem compartilhou escolheu um horário antes do qual ele não pode ser aberto. Nenhuma visualização foi contada; tente de novo mais tarde.',
      goneTitle: 'Este segredo não existe mais',
      goneText: 'Ele expirou, foi visto quantas vezes era permitido ou nunca existiu. Se ainda precisar dele, peça a quem compartilhou que compartilhe de novo.',
      earlierTitle: 'Você já abriu este segredo aqui',
      earlierLast: 'Você abriu este segredo nesta aba às {time}; foi a última visualização, então ele já foi apagado do serviço e não pode ser mostrado de novo. Se não guardou o conteúdo, peça a quem compartilhou que compartilhe de novo.',
      earlierMore: 'Você abriu este segredo nesta aba às {time}. Depois disso, a chave foi retirada do endereço para não ficar no histórico do navegador. Para abrir de novo, use o link que você recebeu.',
      damagedTitle: 'Este link está danificado ou incompleto',
      damagedText: 'A parte do link com a chave (depois de "#") está faltando ou foi alterada, então o segredo não pode ser aberto com ele. Nada foi baixado e nenhuma visualização foi contada. Confira se você copiou o link inteiro ou peça o link de novo a quem enviou.',
      damagedBlob: 'O segredo foi baixado, mas a chave deste link não o abre: o link provavelmente foi cortado ou alterado. Esta visualização foi contada. Peça a quem compartilhou que compartilhe o segredo de novo.',
      unreadableTitle: 'Este segredo não pode ser mostrado',
      unreadableText: 'O segredo foi aberto, mas o conteúdo não está em um formato que esta página entenda. Esta visualização foi contada.',
      insecureTitle: 'Esta página não consegue abrir o segredo aqui',
      insecureText: 'Esta página foi carregada por http simples, e os navegadores só oferecem a criptografia de que ela precisa em páginas seguras. Nada foi baixado e nenhuma visualização foi contada: o segredo continua lá. Peça um link que comece com https:// ou abra este link onde a página seja servida por https ou a partir deste computador (localhost).',
      lostTitle: 'O segredo não chegou',
      lostText: 'A conexão caiu antes de o segredo chegar inteiro. Nenhuma visualização foi contada. Verifique sua conexão e tente de novo com o botão; esta página ainda tem a chave.',
      keyLost: 'O segredo chegou, mas a conexão caiu enquanto esta página pedia ao serviço a última peça de que precisa para abri-lo. O serviço pode ter contado isso como uma visualização. Verifique sua conexão e tente de novo com o botão: por alguns minutos, o serviço entrega a mesma peça de novo sem contar outra visualização.',
      inUseTooLongTitle: 'Ainda não foi possível abrir o segredo',
      inUseTooLongText: 'Outra pessoa estava abrindo este segredo durante todos os dois minutos em que esta página esperou. Nenhuma visualização foi contada aqui. Tente de novo com o botão daqui a pouco.',
      lapsedTitle: 'Não foi possível abrir o segredo',
      lapsedText: 'Esta página tentou várias vezes, mas em todas o serviço liberou a cópia que tinha entregado antes que esta página terminasse de abri-la. Tente de novo com o botão daqui a pouco.',
      unavailableTitle: 'O serviço está ocupado',
      unavailableText: 'O serviço não pode entregar o segredo agora: está sobrecarregado ou não consegue acessar o armazenamento. Nenhuma visualização foi contada. Tente de novo com o botão daqui a alguns minutos.',
      serverError: 'O serviço não conseguiu entregar o segredo (status {status}). Tente de novo daqui a pouco.',
      badAnswer: 'O serviço enviou uma resposta que esta página não consegue ler, e a visualização pode ter sido contada. Tente de novo daqui a pouco.',
      counted: 'Esta visualização foi contada.',
      viewsLeftAfter: {
        one: 'O link pode abri-lo mais uma vez até o segredo expirar, {when}.',
        many: 'O link pode abri-lo mais {n} vezes até o segredo expirar, {when}.',
        other: 'O link pode abri-lo mais {n} vezes até o segredo expirar, {when}.',
      },
      lastView: 'Essa foi a última visualização permitida: o segredo já foi apagado do serviço, e este link não vai abri-lo de novo. Guarde o que precisar antes de sair desta página.',
      viewsUnknown: 'Se essa foi a última visualização permitida, o segredo já foi apagado do serviço e este link não vai abri-lo de novo: guarde o que precisar antes de sair desta página.',
      textHeading: 'O segredo',
      textLabel: 'Texto do segredo',
      copy: 'Copiar para a área de transferência',
      copied: 'Copiado.',
      copyFailed: 'Não foi possível copiar: selecione o texto e copie você mesmo.',
      fileHeading: 'O segredo é um arquivo',
      fileName: 'Nome:',
      fileSize: 'Tamanho:',
      exactSize: 'Tamanho exato',
      nameHidden: {
        one: 'Este nome contém um caractere invisível ou que inverte o texto depois dele (marcado acima como U+…); caracteres assim podem fazer um nome parecer outro. O arquivo é salvo sem ele, como “{name}”.',
        many: 'Este nome contém {n} caracteres invisíveis ou que invertem o texto depois deles (marcados acima como U+…); caracteres assim podem fazer um nome parecer outro. O arquivo é salvo sem eles, como “{name}”.',
        other: 'Este nome contém {n} caracteres invisíveis ou que invertem o texto depois deles (marcados acima como U+…); caracteres assim podem fazer um nome parecer outro. O arquivo é salvo sem eles, como “{name}”.',
      },
      saveAs: 'Salvar como “{name}”',
    },
    ja: {
      heading: 'シークレットが共有されました',
      titleReady: 'あなた宛てのシークレット',
      titleOpened: 'シークレットを開きました',
      introSealed: 'このシークレットは封印されています。開けるのはこのリンクだけで、開く処理はこのブラウザーの中で行われます。リンクに含まれる鍵がサービスに送られることはありません。',
      introCountsStrong: '開くと閲覧 1 回として数えられます。',
      introCounts: 'シークレットを閲覧できる回数には上限があり（多くの場合 1 回だけ）、使い切ると完全に削除されます。読む、または保存する準備ができてから開いてください。',
      stateViews: {
        other: 'あと {n} 回開けます。有効期限：{when}。',
      },
      stateLastView: '次が最後の閲覧です。開くとサービスから削除されます。有効期限：{when}。',
      whenFormat: '{relative}、{absolute}（お使いの地域の時刻）',
      utc: 'UTC：',
      passphraseLabel: 'パスフレーズ',
      passphraseHelp: 'リンクの送信者がパスフレーズを設定しています。パスフレーズは別の方法で伝えられているはずです。',
      showPassphrase: '表示',
      reveal: 'シークレットを開く',
      noPassphrase: '先にパスフレーズを入力してください。',
      deriving: 'パスフレーズを確認しています\u2026 少し時間がかかります。',
      wrongPassphrase: 'パスフレーズが違います。このリンクは開けません。何も取得しておらず、シークレットはそのまま残っています。パスフレーズを確認してもう一度お試しください。正しいはずなのに開けない場合は、リンクが壊れている可能性があります。',
      fetching: 'シークレットを開いています\u2026',
      progress: '{total} 中 {done}（{share}）',
      progressAnnounce: '{share} 受信しました',
      opened: 'シークレットを開きました。',
      inUse: 'いま別の人がこのシークレットを開いています。このページは最長 2 分間、自動で待って再試行します。閲覧はまだ数えられていません。',
      busyTitle: '別の人がこのシークレットを開いています',
      busyText: 'いま別の人がこのシークレットを開いています。ここでは閲覧は数えられていません。このページが自動で確認し直し、開けるようになったらすぐにボタンを表示します。',
      notYetTitle: 'このシークレットはまだ開けません',
      notYetText: '送信者が開けるようになる日時を指定しています：{when}。何も取得しておらず、閲覧も数えられていません。このページを開いたままにしておけばボタンが自動で表示されます。その時刻にもう一度アクセスしてもかまいません。',
      notYetNoTime: '送信者が、それより前には開けない日時を指定しています。閲覧は数えられていません。後でもう一度お試しください。',
      goneTitle: 'このシークレットはもうありません',
      goneText: '有効期限が切れたか、許可された回数だけ閲覧されたか、もともと存在しません。まだ必要な場合は、送信者にもう一度共有するよう頼んでください。',
      earlierTitle: 'このシークレットはここで開封済みです',
      earlierLast: 'このタブで {time} にこのシークレットを開きました。それが最後の閲覧だったため、サービスからは削除されており、もう一度表示することはできません。保存していない場合は、送信者にもう一度共有するよう頼んでください。',
      earlierMore: 'このタブで {time} にこのシークレットを開きました。その後、ブラウザーの履歴に残らないよう、アドレスから鍵を取り除きました。もう一度開くには、受け取ったリンクを使ってください。',
      damagedTitle: 'このリンクは壊れているか不完全です',
      damagedText: 'リンクの鍵の部分（「#」より後ろ）がないか、変更されているため、このリンクではシークレットを開けません。何も取得しておらず、閲覧も数えられていません。リンク全体をコピーしたか確認するか、送信者にもう一度送ってもらってください。',
      damagedBlob: 'シークレットは取得しましたが、このリンクの鍵では開けません。リンクが途中で切れたか、変更された可能性があります。この閲覧は数えられました。送信者にもう一度共有するよう頼んでください。',
      unreadableTitle: 'このシークレットは表示できません',
      unreadableText: 'シークレットは開けましたが、その内容はこのページが扱える形式ではありません。この閲覧は数えられました。',
      insecureTitle: 'このページではシークレットを開けません',
      insecureText: 'このページは暗号化されていない http で読み込まれました。ブラウザーは、このページに必要な暗号機能を安全なページでしか提供しません。何も取得しておらず、閲覧も数えられていません。シークレットはそのまま残っています。https:// で始まるリンクを送信者に頼むか、https で、またはこのコンピューター（localhost）から配信されているページでこのリンクを開いてください。',
      lostTitle: 'シークレットが届きませんでした',
      lostText: 'シークレットがすべて届く前に接続が切れました。閲覧は数えられていません。接続を確認して、ボタンでもう一度お試しください。このページは鍵をまだ保持しています。',
      keyLost: 'シークレットは届きましたが、開くのに必要な最後の部分をサービスに求めている間に接続が切れました。サービスはこれを閲覧として数えた可能性があります。接続を確認して、ボタンでもう一度お試しください。数分間は、サービスは閲覧を追加で数えずに同じ部分をもう一度渡します。',
      inUseTooLongTitle: 'シークレットをまだ開けませんでした',
      inUseTooLongText: 'このページが待っていた 2 分間、ずっと別の人がこのシークレットを開いていました。ここでは閲覧は数えられていません。少ししてからボタンでもう一度お試しください。',
      lapsedTitle: 'シークレットを開けませんでした',
      lapsedText: 'このページは何度か試しましたが、そのたびに、このページが開き終える前にサービスが渡したコピーを手放しました。少ししてからボタンでもう一度お試しください。',
      unavailableTitle: 'サービスが混み合っています',
      unavailableText: 'サービスはいまシークレットを渡せません。負荷が高すぎるか、保存先に接続できません。閲覧は数えられていません。数分後にボタンでもう一度お試しください。',
      serverError: 'サービスがシークレットを渡せませんでした（ステータス {status}）。しばらくしてからもう一度お試しください。',
      badAnswer: 'サービスから、このページが読めない応答が届きました。閲覧が数えられた可能性があります。しばらくしてからもう一度お試しください。',
      counted: 'この閲覧は数えられました。',
      viewsLeftAfter: {
        other: 'シークレットの有効期限（{when}）までに、このリンクであと {n} 回開けます。',
      },
      lastView: 'これが許可された最後の閲覧でした。シークレットはサービスから削除され、このリンクではもう開けません。このページを離れる前に、必要なものを保存してください。',
      viewsUnknown: 'これが許可された最後の閲覧だった場合、シークレットはサービスから削除され、このリンクではもう開けません。このページを離れる前に、必要なものを保存してください。',
      textHeading: 'シークレット',
      textLabel: 'シークレットのテキスト',
      copy: 'クリップボードにコピー',
      copied: 'コピーしました。',
      copyFailed: 'コピーできませんでした。テキストを選択してご自身でコピーしてください。',
      fileHeading: 'シークレットはファイルです',
      fileName: '名前：',
      fileSize: 'サイズ：',
      exactSize: '正確なサイズ',
      nameHidden: {
        other: 'この名前には、見えない文字や、後ろの文字列の向きを逆にする文字が {n} 個含まれています（上で U+… として示しています）。こうした文字を使うと、名前を別の名前に見せかけることができます。ファイルはそれらを除いた「{name}」という名前で保存されます。',
      },
      saveAs: '「{name}」として保存',
    },
    ar: {
      heading: 'شارك أحدهم سرًا معك',
      titleReady: 'سرّ لك',
      titleOpened: 'تم فتح السر',
      introSealed: 'هذا السر مختوم. لا يفتحه إلا هذا الرابط، ويُفتح هنا في متصفحك؛ ولا يُرسَل المفتاح الموجود في الرابط إلى الخدمة أبدًا.',
      introCountsStrong: 'فتحه يُحتسب مشاهدة.',
      introCounts: 'للسر عدد محدود من المشاهدات (غالبًا مشاهدة واحدة فقط)؛ وعندما تنفد يُحذف نهائيًا. لا تفتحه إلا عندما تكون مستعدًا لقراءته أو حفظه.',
      stateViews: {
        zero: 'لم يعد من الممكن فتحه. تنتهي صلاحيته {when}.',
        one: 'يمكن فتحه مرة واحدة أخرى. تنتهي صلاحيته {when}.',
        two: 'يمكن فتحه مرتين أخريين. تنتهي صلاحيته {when}.',
        few: 'يمكن فتحه {n} مرات أخرى. تنتهي صلاحيته {when}.',
        many: 'يمكن فتحه {n} مرة أخرى. تنتهي صلاحيته {when}.',
        other: 'يمكن فتحه {n} مرة أخرى. تنتهي صلاحيته {when}.',
      },
      stateLastView: 'هذه آخر مشاهدة له: بمجرد أن تفتحه يُحذف من الخدمة. تنتهي صلاحيته {when}.',
      whenFormat: '{relative}، {absolute} (بتوقيتك المحلي)',
      utc: 'بالتوقيت العالمي (UTC):',
      passphraseLabel: 'عبارة المرور',
      passphraseHelp: 'اختار مرسل الرابط عبارة مرور، ولا بد أنه أخبرك بها بطريقة أخرى.',
      showPassphrase: 'إظهار',
      reveal: 'كشف السر',
      noPassphrase: 'أدخل عبارة المرور أولًا.',
      deriving: 'جارٍ التحقق من عبارة المرور\u2026 يستغرق ذلك لحظة.',
      wrongPassphrase: 'عبارة المرور غير صحيحة: إنها لا تفتح هذا الرابط. لم يُجلب أي شيء وما زال السر موجودًا. تحقق من عبارة المرور وحاول مرة أخرى؛ وإن كنت متأكدًا من صحتها، فربما يكون الرابط تالفًا.',
      fetching: 'جارٍ فتح السر\u2026',
      progress: '{done} من {total} ({share})',
      progressAnnounce: 'وصل {share}',
      opened: 'تم فتح السر.',
      inUse: 'شخص آخر يفتح هذا السر الآن. تنتظر هذه الصفحة وتعيد المحاولة تلقائيًا لمدة تصل إلى دقيقتين؛ ولم تُحتسب أي مشاهدة.',
      busyTitle: 'شخص آخر يفتح هذا السر',
      busyText: 'شخص آخر يفتح هذا السر الآن. لم تُحتسب أي مشاهدة هنا. ستتحقق هذه الصفحة مرة أخرى تلقائيًا وتعرض الزر بمجرد أن يصبح فتح السر ممكنًا.',
      notYetTitle: 'هذا السر غير متاح بعد',
      notYetText: 'اختار المرسل موعد إتاحته: يصبح متاحًا {when}. لم يُجلب أي شيء ولم تُحتسب أي مشاهدة. اترك هذه الصفحة مفتوحة وسيظهر الزر تلقائيًا، أو عد في ذلك الوقت.',
      notYetNoTime: 'اختار المرسل وقتًا لا يمكن فتح السر قبله. لم تُحتسب أي مشاهدة؛ حاول مرة أخرى لاحقًا.',
      goneTitle: 'هذا السر لم يعد موجودًا',
      goneText: 'انتهت صلاحيته، أو شوهد بقدر ما هو مسموح، أو لم يكن موجودًا قط. اطلب من المرسل أن يشاركه مرة أخرى إن كنت لا تزال بحاجة إليه.',
      earlierTitle: 'لقد فتحت هذا السر هنا من قبل',
      earlierLast: 'فتحت هذا السر في علامة التبويب هذه الساعة {time}؛ وكانت تلك آخر مشاهدة له، لذا حُذف الآن من الخدمة ولا يمكن عرضه مرة أخرى. إن لم تحتفظ به، فاطلب من المرسل أن يشاركه مرة أخرى.',
      earlierMore: 'فتحت هذا السر في علامة التبويب هذه الساعة {time}. ثم أُزيل المفتاح من العنوان حتى لا يبقى في سجل المتصفح. لفتحه مرة أخرى، استخدم الرابط الذي تلقيته.',
      damagedTitle: 'هذا الرابط تالف أو ناقص',
      damagedText: 'جزء المفتاح في الرابط (بعد "#") مفقود أو تم تغييره، لذا لا يمكن فتح السر به. لم يُجلب أي شيء ولم تُحتسب أي مشاهدة. تحقق من أنك نسخت الرابط كاملًا، أو اطلبه من المرسل مرة أخرى.',
      damagedBlob: 'تم جلب السر، لكن المفتاح الموجود في هذا الرابط لا يفتحه: ربما قُطع الرابط أو تم تغييره. احتُسبت هذه المشاهدة. اطلب من المرسل أن يشارك السر مرة أخرى.',
      unreadableTitle: 'لا يمكن عرض هذا السر',
      unreadableText: 'تم فتح السر، لكن محتواه ليس بصيغة تفهمها هذه الصفحة. احتُسبت هذه المشاهدة.',
      insecureTitle: 'لا تستطيع هذه الصفحة فتح السر هنا',
      insecureText: 'حُمّلت هذه الصفحة عبر http غير المشفّر، ولا توفر المتصفحات التشفير الذي تحتاجه إلا في الصفحات الآمنة. لم يُجلب أي شيء ولم تُحتسب أي مشاهدة: ما زال السر موجودًا. اطلب من المرسل رابطًا يبدأ بـ https://، أو افتح هذا الرابط حيث تُقدَّم الصفحة عبر https أو من هذا الحاسوب (localhost).',
      lostTitle: 'لم يصل السر',
      lostText: 'انقطع الاتصال قبل وصول السر كاملًا. لم تُحتسب أي مشاهدة. تحقق من اتصالك وحاول مرة أخرى بالزر؛ فما زالت هذه الصفحة تحتفظ بالمفتاح.',
      keyLost: 'وصل السر، لكن الاتصال انقطع بينما كانت هذه الصفحة تطلب من الخدمة الجزء الأخير الذي تحتاجه لفتحه. ربما احتسبت الخدمة ذلك مشاهدة. تحقق من اتصالك وحاول مرة أخرى بالزر: لبضع دقائق تعطي الخدمة الجزء نفسه مرة أخرى دون احتساب مشاهدة أخرى.',
      inUseTooLongTitle: 'تعذّر فتح السر حتى الآن',
      inUseTooLongText: 'كان شخص آخر يفتح هذا السر طوال الدقيقتين اللتين انتظرتهما هذه الصفحة. لم تُحتسب أي مشاهدة هنا. حاول مرة أخرى بالزر بعد قليل.',
      lapsedTitle: 'تعذّر فتح السر',
      lapsedText: 'حاولت هذه الصفحة عدة مرات، لكن الخدمة كانت في كل مرة تتخلى عن النسخة التي سلّمتها قبل أن تنتهي هذه الصفحة من فتحها. حاول مرة أخرى بالزر بعد قليل.',
      unavailableTitle: 'الخدمة مشغولة',
      unavailableText: 'لا تستطيع الخدمة تسليم السر الآن: فهي محمّلة فوق طاقتها، أو يتعذر الوصول إلى مخزنها. لم تُحتسب أي مشاهدة. حاول مرة أخرى بالزر بعد بضع دقائق.',
      serverError: 'تعذّر على الخدمة تسليم السر (الحالة {status}). حاول مرة أخرى بعد قليل.',
      badAnswer: 'أرسلت الخدمة ردًا لا تستطيع هذه الصفحة قراءته، وربما احتُسبت المشاهدة. حاول مرة أخرى بعد قليل.',
      counted: 'احتُسبت هذه المشاهدة.',
      viewsLeftAfter: {
        zero: 'لم يعد بإمكان الرابط فتحه قبل انتهاء صلاحية السر {when}.',
        one: 'يستطيع الرابط فتحه مرة واحدة أخرى حتى تنتهي صلاحية السر {when}.',
        two: 'يستطيع الرابط فتحه مرتين أخريين حتى تنتهي صلاحية السر {when}.',
        few: 'يستطيع الرابط فتحه {n} مرات أخرى حتى تنتهي صلاحية السر {when}.',
        many: 'يستطيع الرابط فتحه {n} مرة أخرى حتى تنتهي صلاحية السر {when}.',
        other: 'يستطيع الرابط فتحه {n} مرة أخرى حتى تنتهي صلاحية السر {when}.',
      },
      lastView: 'كانت تلك آخر مشاهدة مسموح بها: حُذف السر الآن من الخدمة، ولن يفتحه هذا الرابط مرة أخرى. احتفظ بما تحتاجه قبل مغادرة هذه الصفحة.',
      viewsUnknown: 'إن كانت تلك آخر مشاهدة مسموح بها، فقد حُذف السر الآن من الخدمة ولن يفتحه هذا الرابط مرة أخرى: احتفظ بما تحتاجه قبل مغادرة هذه الصفحة.',
      textHeading: 'السر',
      textLabel: 'نص السر',
      copy: 'نسخ إلى الحافظة',
      copied: 'تم النسخ.',
      copyFailed: 'تعذّر النسخ: حدّد النص وانسخه بنفسك.',
      fileHeading: 'السر ملف',
      fileName: 'الاسم:',
      fileSize: 'الحجم:',
      exactSize: 'الحجم الدقيق',
      nameHidden: {
        zero: 'لا يحتوي هذا الاسم على أحرف غير مرئية. يُحفظ الملف باسم «{name}».',
        one: 'يحتوي هذا الاسم على حرف غير مرئي أو حرف يعكس اتجاه النص الذي يليه (معلَّم أعلاه بـ U+…)؛ ومثل هذه الأحرف قد تجعل اسمًا يبدو كاسم آخر. يُحفظ الملف من دونه باسم «{name}».',
        two: 'يحتوي هذا الاسم على حرفين غير مرئيين أو يعكسان اتجاه النص الذي يليهما (معلَّمين أعلاه بـ U+…)؛ ومثل هذه الأحرف قد تجعل اسمًا يبدو كاسم آخر. يُحفظ الملف من دونهما باسم «{name}».',
        few: 'يحتوي هذا الاسم على {n} أحرف غير مرئية أو تعكس اتجاه النص الذي يليها (معلَّمة أعلاه بـ U+…)؛ ومثل هذه الأحرف قد تجعل اسمًا يبدو كاسم آخر. يُحفظ الملف من دونها باسم «{name}».',
        many: 'يحتوي هذا الاسم على {n} حرفًا غير مرئي أو يعكس اتجاه النص الذي يليه (معلَّمة أعلاه بـ U+…)؛ ومثل هذه الأحرف قد تجعل اسمًا يبدو كاسم آخر. يُحفظ الملف من دونها باسم «{name}».',
        other: 'يحتوي هذا الاسم على {n} حرف غير مرئي أو يعكس اتجاه النص الذي يليه (معلَّمة أعلاه بـ U+…)؛ ومثل هذه الأحرف قد تجعل اسمًا يبدو كاسم آخر. يُحفظ الملف من دونها باسم «{name}».',
      },
      saveAs: 'حفظ باسم «{name}»',
    },
  };

  // AES-256-GCM with a 12-byte nonce in front and a 16-byte tag at the end.
  const KEY_BYTES = 32;
  const NONCE_BYTES = 12;
  const TAG_BYTES = 16;
  // The client pays this cost once per link; a guesser pays it per guess.
  const PBKDF2_ITERATIONS = 600000;

  // How long the page keeps trying by itself while every view left is
  // being opened by someone else, and the wait between tries when the
  // service names none.
  const IN_USE_PATIENCE_MS = 2 * 60 * 1000;
  const IN_USE_DEFAULT_WAIT_MS = 2000;
  // A wait the service names beyond this is not believed.
  const LONGEST_WAIT_MS = 30000;
  // Fresh first steps after the service has let a ticket go, per press of
  // the button.
  const REOPENS = 3;
  // Asks for the key with one ticket, the first included, when the answer
  // is lost or the service is busy; asking again counts no second view.
  const KEY_TRIES = 4;
  const KEY_RETRY_MS = 1000;
  // The wrapped copy is unwrapped over itself this many bytes at a time
  // (a multiple of the 16-byte block), so that a file of tens of MiB needs
  // no second copy for this step.
  const UNWRAP_CHUNK = 4 << 20;
  // A ticket is 32 random bytes in base64url; an id 16 bytes.
  const TICKET = /^[A-Za-z0-9_-]{43}$/;
  const ID = /^[A-Za-z0-9_-]{22}$/;
  // A timer cannot wait longer than this at once.
  const LONGEST_TIMER_MS = 2 ** 31 - 1;

  // The key part of a link has a fixed length. What follows it when a link
  // is pasted out of a sentence, a quotation or a mail (punctuation,
  // closing brackets and quotes, spaces, as typed or percent-encoded) is
  // no part of it; neither is a second "#" and what follows that.
  const PLAIN_LINK = /^k1\.([A-Za-z0-9_-]{43})(.*)$/s;
  const PASSPHRASE_LINK = /^p1\.([A-Za-z0-9_-]{22})\.([A-Za-z0-9_-]{16})\.([A-Za-z0-9_-]{64})(.*)$/s;
  const IGNORABLE_TAIL = /^(?:[\s.,;:!?'"`)\]}>\u00bb\u201d\u2019\u3002\u3001\uff0c\uff0e]*(?:#.*)?)$/su;

  // The catalogue a reader gets is the first of navigator.languages that
  // one of these names, by its whole tag or by its language alone.
  const RIGHT_TO_LEFT = new Set(['ar']);
  const FALLBACK = 'en';

  const $ = (id) => document.getElementById(id);

  // Base64 decoding, strict: only the alphabet's characters and unused bits
  // zero, so that exactly one text stands for each byte string.
  const STANDARD = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const URL_SAFE = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  // The value of every byte as a character of `alphabet`; -1 for the bytes
  // outside it, "=" included.
  const table = (alphabet) => {
    const values = new Int16Array(256).fill(-1);
    for (let i = 0; i < alphabet.length; i++) values[alphabet.charCodeAt(i)] = i;
    return values;
  };
  const URL_SAFE_VALUES = table(URL_SAFE);
  const BODY_VALUES = table(STANDARD);

  // The bytes of unpadded base64url text, or null when it is not canonical.
  function decodeBase64Url(text) {
    const end = text.length;
    const rest = end % 4;
    if (rest === 1) return null;
    const out = new Uint8Array(((end - rest) / 4) * 3 + (rest ? rest - 1 : 0));
    let pending = 0;
    let bits = 0;
    let o = 0;
    for (let i = 0; i < end; i++) {
      const c = text.charCodeAt(i);
      const v = c < 256 ? URL_SAFE_VALUES[c] : -1;
      if (v < 0) return null;
      pending = (pending << 6) | v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out[o++] = (pending >> bits) & 0xff;
      }
      pending &= (1 << bits) - 1;
    }
    return pending === 0 ? out : null;
  }

  // Decodes the standard base64, with padding, in bytes[start, end) into the
  // front of the same buffer, and returns the number of bytes decoded; -1
  // when the text is not canonical (a character outside the alphabet, a
  // length that is not a multiple of 4, padding anywhere but at the end,
  // unused bits that are not zero). A file's body is tens of MiB: this reads
  // the bytes four at a time, makes no text of them and no second buffer,
  // and is several times faster in the browser than turning them into a
  // string for Uint8Array.fromBase64 or atob. Each group of four characters
  // becomes three bytes, written behind the characters still to be read.
  function decodeBodyInPlace(bytes, start, end) {
    const length = end - start;
    if (length % 4 !== 0) return -1;
    if (length === 0) return 0;
    const V = BODY_VALUES;
    const last = end - 4;
    let bad = 0;
    let o = 0;
    for (let i = start; i < last; i += 4) {
      const a = V[bytes[i]];
      const b = V[bytes[i + 1]];
      const c = V[bytes[i + 2]];
      const d = V[bytes[i + 3]];
      bad |= a | b | c | d;
      const n = (a << 18) | (b << 12) | (c << 6) | d;
      bytes[o] = n >> 16;
      bytes[o + 1] = n >> 8;
      bytes[o + 2] = n;
      o += 3;
    }
    // The last group may end in one or two "=", which stand for no bits.
    const padding = bytes[end - 1] === 0x3d ? (bytes[end - 2] === 0x3d ? 2 : 1) : 0;
    const a = V[bytes[last]];
    const b = V[bytes[last + 1]];
    const c = padding === 2 ? 0 : V[bytes[last + 2]];
    const d = padding > 0 ? 0 : V[bytes[last + 3]];
    bad |= a | b | c | d;
    if (bad < 0) return -1;
    const n = (a << 18) | (b << 12) | (c << 6) | d;
    if ((padding === 2 && (n & 0xffff) !== 0) || (padding === 1 && (n & 0xff) !== 0)) return -1;
    bytes[o++] = n >> 16;
    if (padding < 2) bytes[o++] = n >> 8;
    if (padding < 1) bytes[o++] = n;
    return o;
  }

  // Characters pasted after the key part that are no part of it, as the
  // address holds them (percent-encoded or not); false for anything else.
  function ignorableTail(tail) {
    let text = tail;
    try {
      text = decodeURIComponent(tail);
    } catch {
      // A lone "%": taken as it is.
    }
    return IGNORABLE_TAIL.test(text);
  }

  // The key part of the link, or null when it is not one of the two forms.
  function parseFragment(fragment) {
    let m = PLAIN_LINK.exec(fragment);
    if (m && ignorableTail(m[2])) {
      const key = decodeBase64Url(m[1]);
      return key && key.length === KEY_BYTES ? { kind: 'plain', key } : null;
    }
    m = PASSPHRASE_LINK.exec(fragment);
    if (m && ignorableTail(m[4])) {
      const salt = decodeBase64Url(m[1]);
      const nonce = decodeBase64Url(m[2]);
      const wrapped = decodeBase64Url(m[3]);
      if (salt && nonce && wrapped && salt.length === 16 && nonce.length === NONCE_BYTES &&
          wrapped.length === KEY_BYTES + TAG_BYTES) {
        return { kind: 'passphrase', salt, nonce, wrapped };
      }
    }
    return null;
  }

  // Characters that show nothing, or change how the text around them is
  // shown: controls, format characters (zero-width ones, direction marks,
  // embeddings, overrides and isolates, the byte order mark, ...), line and
  // paragraph separators, and lone surrogates.
  const INVISIBLE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}]/u;
  const INVISIBLE_ALL = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}]/gu;

  // Shows `name` in `element` as text, with each invisible character
  // replaced by a marked "<U+202E>", so that a name cannot pass itself off
  // as another. Returns the number of characters marked.
  function showName(element, name) {
    element.replaceChildren();
    let marked = 0;
    let run = '';
    for (const ch of name) {
      if (!INVISIBLE.test(ch)) {
        run += ch;
        continue;
      }
      if (run) element.append(run);
      run = '';
      const mark = document.createElement('span');
      mark.className = 'invisible-char';
      mark.textContent = `<U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}>`;
      element.append(mark);
      marked += 1;
    }
    if (run) element.append(run);
    return marked;
  }

  // Chooses the name a download is offered under: one plain file name, with
  // no path, none of the invisible characters above and none of the
  // characters that file systems refuse.
  function plainFileName(name) {
    const parts = name.replace(INVISIBLE_ALL, '').split(/[/\\]/);
    let base = parts[parts.length - 1].replace(/[<>:"|?*]/g, '').trim();
    if (/^\.*$/.test(base)) return 'secret';
    const chars = Array.from(base);
    if (chars.length > 200) base = chars.slice(0, 100).join('') + '\u2026' + chars.slice(-99).join('');
    return base;
  }

  // ---- The reader's language

  let lang = FALLBACK;
  let catalogue = CATALOGUES[FALLBACK];
  let plurals = new Intl.PluralRules(FALLBACK);
  let numbers = new Intl.NumberFormat(FALLBACK);

  // The catalogue for the first of `wanted` (BCP 47 tags) that has one: the
  // whole tag, else its language, else another country's catalogue of the
  // same language ("pt" and "pt-PT" get "pt-BR").
  function chooseLanguage(wanted) {
    const names = Object.keys(CATALOGUES);
    const find = (test) => names.find((name) => test(name.toLowerCase()));
    for (const tag of wanted) {
      if (typeof tag !== 'string' || tag === '') continue;
      const whole = tag.toLowerCase();
      const language = whole.split('-')[0];
      const found = find((name) => name === whole) ?? find((name) => name === language) ??
        find((name) => name.split('-')[0] === language);
      if (found) return found;
    }
    return FALLBACK;
  }

  function useLanguage(name) {
    lang = name;
    catalogue = CATALOGUES[name];
    plurals = new Intl.PluralRules(name);
    numbers = new Intl.NumberFormat(name);
    document.documentElement.lang = name;
    document.documentElement.dir = RIGHT_TO_LEFT.has(name.split('-')[0]) ? 'rtl' : 'ltr';
    for (const element of document.querySelectorAll('[data-msg]')) element.textContent = message(element.dataset.msg);
  }

  // The message `key` with its {placeholders} filled from `params`; a count
  // `n` chooses the plural form and is written in the reader's digits.
  function message(key, params = {}) {
    let text = catalogue[key];
    if (typeof text === 'object') text = text[plurals.select(params.n)] ?? text.other;
    return text.replace(/\{(\w+)\}/g, (all, name) => {
      if (!(name in params)) return all;
      return name === 'n' ? numbers.format(params.n) : String(params[name]);
    });
  }

  // Fills `element` with the message `key`, its {name} a file name that no
  // translation tool may change and whose direction stays its own.
  function fillWithName(element, key, params) {
    const marker = '\u0000';
    const [before, after = ''] = message(key, { ...params, name: marker }).split(marker);
    const name = document.createElement('bdi');
    name.translate = false;
    name.textContent = params.name;
    element.replaceChildren(before, name, after);
  }

  // "in 2 hours", "tomorrow", "3 days ago" in the reader's language.
  function relativeTime(time) {
    const seconds = Math.round((time.getTime() - Date.now()) / 1000);
    const format = new Intl.RelativeTimeFormat(lang, { numeric: 'auto' });
    const size = Math.abs(seconds);
    if (size < 60) return format.format(seconds, 'second');
    if (size < 3600) return format.format(Math.round(seconds / 60), 'minute');
    if (size < 86400) return format.format(Math.round(seconds / 3600), 'hour');
    if (size < 45 * 86400) return format.format(Math.round(seconds / 86400), 'day');
    return format.format(Math.round(seconds / (30 * 86400)), 'month');
  }

  // The weekday and the time in the reader's time zone, the date too when
  // it is more than a few days away.
  function absoluteTime(time) {
    const near = Math.abs(time.getTime() - Date.now()) < 6 * 86400 * 1000;
    const date = near ? { weekday: 'long' } : { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' };
    return new Intl.DateTimeFormat(lang, { ...date, hour: '2-digit', minute: '2-digit' }).format(time);
  }

  const when = (time) => message('whenFormat', { relative: relativeTime(time), absolute: absoluteTime(time) });

  // Sizes as a person reads them ("48 MB"); the exact count of bytes apart.
  function readableSize(bytes) {
    for (const [scale, unit] of [[1e9, 'gigabyte'], [1e6, 'megabyte'], [1e3, 'kilobyte']]) {
      if (bytes >= scale) {
        return new Intl.NumberFormat(lang, {
          style: 'unit', unit, unitDisplay: 'short', maximumFractionDigits: bytes < 10 * scale ? 1 : 0,
        }).format(bytes / scale);
      }
    }
    return exactSize(bytes);
  }
  const exactSize = (bytes) => new Intl.NumberFormat(lang, { style: 'unit', unit: 'byte', unitDisplay: 'long' }).format(bytes);
  const percent = (share) => new Intl.NumberFormat(lang, { style: 'percent', maximumFractionDigits: 0 }).format(share);

  // Shows `time` in UTC in the <time> element `utc`, beside the reader's
  // own time given in words.
  function showUtc(utc, time) {
    const iso = time.toISOString();
    utc.dateTime = iso;
    utc.textContent = `${iso.slice(0, 10)} ${iso.slice(11, 19)} UTC`;
  }

  // A time the service sends: RFC 3339 in UTC with whole seconds. Null for
  // anything else.
  function serviceTime(text) {
    if (typeof text !== 'string' || !/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(text)) return null;
    const time = new Date(text);
    return Number.isNaN(time.getTime()) ? null : time;
  }

  // Where this page stands, and the key part of its link: the service's
  // base path is everything before the last "/s/" (the id holds no "/"),
  // so the page works under any base path the service is given, the root
  // included. A link whose "#" was percent-encoded on the way arrives with
  // its key in the path, after "%23". Null when the path holds no id.
  function pageAddress(path, hash) {
    const at = path.lastIndexOf('/s/');
    if (at < 0) return null;
    let id = path.slice(at + 3);
    let fragment = hash.startsWith('#') ? hash.slice(1) : hash;
    const encodedHash = id.toUpperCase().indexOf('%23');
    if (encodedHash >= 0) {
      if (fragment === '') fragment = id.slice(encodedHash + 3);
      id = id.slice(0, encodedHash);
    }
    if (!ID.test(id)) return null;
    return { base: path.slice(0, at), id, fragment };
  }

  // State of the one secret on this page.
  let address = null;   // { base, id, fragment } of this page
  let link = null;      // the parsed fragment until the content key is recovered
  let contentKey = null; // non-extractable CryptoKey, kept only for a retry of the fetch
  // The wrapped copy and its ticket while the service has not handed over
  // the key: a retry asks for that key again rather than for a new copy.
  let pending = null;
  let busy = false;
  let downloadUrl = null;
  // A text secret as it arrived: a textarea reads back its line breaks
  // normalised, so a "\r\n" would be copied as "\n".
  let shownText = null;
  // What takes the focus once the form is usable again: a disabled field
  // cannot hold it while the work is going on.
  let focusWhenDone = null;
  // Where this tab notes that it opened this secret: the id's SHA-256, so
  // that the tab's storage holds no id, let alone a key.
  let noteName = null;
  // Set while a secret that no link can open again is on the page.
  let lastViewShown = false;
  let stateTimer = null;

  function say(text, isError) {
    const status = $('status');
    status.textContent = text;
    status.classList.toggle('error', Boolean(isError));
  }

  // Shows a state that needs explaining; 'final' ones remove the button for
  // good, 'calm' ones are not failures (not yet, busy, opened before).
  function showProblem(title, text, { final, time, calm } = {}) {
    if (final) {
      $('intro').hidden = true;
      link = null;
      contentKey = null;
      pending = null;
    }
    say('');
    $('state').hidden = true;
    $('progress-row').hidden = true;
    $('problem').classList.toggle('calm', Boolean(calm));
    $('problem-title').textContent = title;
    $('problem-text').textContent = text;
    $('problem-time').hidden = !time;
    if (time) showUtc($('time-utc'), time);
    $('problem').hidden = false;
    document.title = title;
    $('problem-title').focus();
  }

  // Shows the passphrase's error beside the field, tied to it, and gives
  // the field back with its text selected for another try.
  function passphraseError(text) {
    const input = $('passphrase');
    $('passphrase-error').textContent = text;
    input.setAttribute('aria-invalid', 'true');
    focusWhenDone = input;
  }

  function clearPassphraseError() {
    $('passphrase-error').textContent = '';
    $('passphrase').removeAttribute('aria-invalid');
  }

  function importContentKey(raw) {
    return crypto.subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, ['decrypt']);
  }

  // Opens nonce ‖ ciphertext ‖ tag; null when the tag does not match.
  async function gcmOpen(key, nonce, sealed) {
    try {
      return new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv: nonce, tagLength: TAG_BYTES * 8 }, key, sealed));
    } catch (e) {
      if (e && e.name === 'OperationError') return null;
      throw e;
    }
  }

  // Recovers the content key, asking for the passphrase where the link needs
  // one. Returns null (having said why) when the key cannot be had yet.
  async function recoverKey() {
    if (contentKey) return contentKey;
    if (link.kind === 'plain') {
      try {
        contentKey = await importContentKey(link.key);
      } finally {
        link.key.fill(0);
      }
      link = null;
      return contentKey;
    }

    // The passphrase stays in the field until it has opened the link, so
    // that a mistyped one can be corrected rather than typed again.
    const input = $('passphrase');
    const passphrase = input.value;
    clearPassphraseError();
    if (passphrase === '') {
      passphraseError(message('noPassphrase'));
      return null;
    }
    say(message('deriving'));
    // The passphrase's UTF-8 bytes, unnormalised, as the sender typed them.
    const secret = new TextEncoder().encode(passphrase);
    let wrappingKey;
    try {
      const base = await crypto.subtle.importKey('raw', secret, 'PBKDF2', false, ['deriveKey']);
      wrappingKey = await crypto.subtle.deriveKey(
        { name: 'PBKDF2', hash: 'SHA-256', salt: link.salt, iterations: PBKDF2_ITERATIONS },
        base, { name: 'AES-GCM', length: KEY_BYTES * 8 }, false, ['decrypt']);
    } finally {
      secret.fill(0);
    }
    // The tag decides: a wrong passphrase gives a key that does not open it.
    const raw = await gcmOpen(wrappingKey, link.nonce, link.wrapped);
    wrappingKey = null;
    if (!raw) {
      say('');
      passphraseError(message('wrongPassphrase'));
      return null;
    }
    try {
      contentKey = await importContentKey(raw);
    } finally {
      raw.fill(0);
    }
    input.value = '';
    $('passphrase-row').hidden = true;
    link = null;
    return contentKey;
  }

  // Every request sends no cookie and no referrer, and is never answered
  // from a cache.
  const QUIET = { cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer' };
  const REQUEST = { ...QUIET, method: 'POST' };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // Runs `action` once `ms` have passed, however long that is.
  function later(ms, action) {
    clearTimeout(stateTimer);
    const wait = Math.max(0, ms);
    stateTimer = setTimeout(() => (wait > LONGEST_TIMER_MS ? later(wait - LONGEST_TIMER_MS, action) : action()),
      Math.min(wait, LONGEST_TIMER_MS));
  }

  // The wait in milliseconds that a number of seconds the service names
  // (Retry-After, retry_after) asks for; `fallback` when it names none.
  function waitMs(seconds, fallback) {
    const text = seconds === null || seconds === undefined ? '' : String(seconds);
    if (!/^\d{1,4}$/.test(text)) return fallback;
    return Math.min(Math.max(Number(text), 1) * 1000, LONGEST_WAIT_MS);
  }
  const retryAfterMs = (response, fallback) => waitMs(response.headers.get('Retry-After'), fallback);

  // A refusal's JSON body; an empty one when it is not JSON.
  function readRefusal(text) {
    try {
      const refusal = JSON.parse(text);
      return refusal && typeof refusal === 'object' ? refusal : {};
    } catch {
      return {};
    }
  }

  function hasType(response, type) {
    const given = response.headers.get('Content-Type');
    return given !== null && given.split(';')[0].trim().toLowerCase() === type;
  }

  function showNotYet(time) {
    if (time) showProblem(message('notYetTitle'), message('notYetText', { when: when(time) }), { time, calm: true });
    else showProblem(message('notYetTitle'), message('notYetNoTime'), { calm: true });
  }

  // Says why the service would not hand out the secret.
  function showRefusal(status, refusal) {
    if (refusal.code === 'gone') {
      showProblem(message('goneTitle'), message('goneText'), { final: true });
    } else if (refusal.code === 'not_yet') {
      showNotYet(serviceTime(refusal.available_at));
    } else if (refusal.code === 'unavailable' || refusal.code === 'busy') {
      showProblem(message('unavailableTitle'), message('unavailableText'));
    } else {
      say(message('serverError', { status }), true);
    }
  }

  // The progress bar: the amount and the share that has arrived, read out
  // at every quarter.
  let announcedQuarter = 0;
  let shownPercent = -1;
  function showProgress(done, total) {
    const share = total > 0 ? done / total : 1;
    // The page is touched once per whole percent, not once per chunk.
    const whole = Math.floor(share * 100);
    if (whole !== shownPercent) {
      shownPercent = whole;
      $('progress').value = share;
      $('progress-label').textContent = message('progress',
        { done: readableSize(done), total: readableSize(total), share: percent(whole / 100) });
    }
    const quarter = Math.floor(share * 4);
    if (quarter > announcedQuarter) {
      announcedQuarter = quarter;
      $('progress-announce').textContent = message('progressAnnounce', { share: percent(quarter / 4) });
    }
  }

  // The wrapped copy, read as it arrives into one buffer of the length the
  // service announced; null when more or fewer bytes arrive. An answer that
  // announces no length is read whole.
  async function readCopy(response) {
    const announced = response.headers.get('Content-Length');
    const total = announced !== null && /^\d{1,15}$/.test(announced) ? Number(announced) : NaN;
    if (!Number.isSafeInteger(total) || !response.body) return new Uint8Array(await response.arrayBuffer());
    const body = new Uint8Array(total);
    const reader = response.body.getReader();
    let done = 0;
    announcedQuarter = 0;
    shownPercent = -1;
    $('progress-announce').textContent = '';
    showProgress(0, total);
    $('progress-row').hidden = false;
    for (;;) {
      const chunk = await reader.read();
      if (chunk.done) break;
      const bytes = chunk.value;
      if (bytes.length > total - done) {
        await reader.cancel().catch(() => {});
        return null;
      }
      body.set(bytes, done);
      done += bytes.length;
      showProgress(done, total);
    }
    return done === total ? body : null;
  }

  // The first step: the wrapped copy and the ticket that asks for its key,
  // { body, ticket }; { wait } when others are opening every view left; or
  // null having shown why there is neither.
  async function lease() {
    let response;
    let body;
    let text;
    try {
      response = await fetch(`${address.base}/api/open/${address.id}`, REQUEST);
      if (response.status === 200) body = await readCopy(response);
      else text = await response.text();
    } catch {
      // No answer, or one cut off part-way.
      showProblem(message('lostTitle'), message('lostText'));
      return null;
    }
    if (response.status !== 200) {
      const refusal = readRefusal(text);
      if (response.status === 409 && refusal.code === 'in_use') {
        return { wait: retryAfterMs(response, IN_USE_DEFAULT_WAIT_MS) };
      }
      showRefusal(response.status, refusal);
      return null;
    }
    const ticket = response.headers.get('Vesk-Open-Ticket');
    if (!body || !hasType(response, 'application/octet-stream') || ticket === null || !TICKET.test(ticket)) {
      $('progress-row').hidden = true;
      say(message('badAnswer'), true);
      return null;
    }
    return { body, ticket };
  }

  // What the second step can come to besides the key.
  const REOPEN = 'reopen';  // the service has let the ticket go: start again
  const KEEP = 'keep';      // shown why; the same ticket may still work later
  const DROP = 'drop';      // shown why; the ticket is of no more use

  // The key's answer read: the key's bytes, the views left and the expiry;
  // null when it is not the answer the service gives.
  function readRelease(text) {
    let answer;
    try {
      answer = JSON.parse(text);
    } catch {
      return null;
    }
    if (!answer || typeof answer.key !== 'string') return null;
    const key = decodeBase64Url(answer.key);
    if (!key || key.length !== KEY_BYTES) return null;
    const left = answer.views_left;
    return {
      key,
      viewsLeft: Number.isSafeInteger(left) && left >= 0 ? left : null,
      expiresAt: serviceTime(answer.expires_at),
    };
  }

  // The second step: asks for the key to the copy under `ticket`, which
  // counts the view. Asks again with the same ticket when the answer is
  // lost or the service is busy: it then gives the same key and counts
  // nothing more.
  async function release(ticket) {
    for (let tries = 1; ; tries++) {
      let response;
      let text;
      try {
        response = await fetch(`${address.base}/api/open/${address.id}/key`,
          { ...REQUEST, headers: { 'Vesk-Open-Ticket': ticket } });
        text = await response.text();
      } catch {
        if (tries < KEY_TRIES) {
          await sleep(KEY_RETRY_MS * tries);
          continue;
        }
        showProblem(message('lostTitle'), message('keyLost'));
        return KEEP;
      }
      if (response.status === 200) {
        const released = hasType(response, 'application/json') ? readRelease(text) : null;
        if (released) return released;
        say(message('badAnswer'), true);
        return DROP;
      }
      const refusal = readRefusal(text);
      if (response.status === 404 && refusal.code === 'ticket_unknown') return REOPEN;
      if (response.status === 503) {
        if (tries < KEY_TRIES) {
          await sleep(retryAfterMs(response, KEY_RETRY_MS * tries));
          continue;
        }
        showProblem(message('unavailableTitle'), message('unavailableText'));
        return KEEP;
      }
      showRefusal(response.status, refusal);
      return DROP;
    }
  }

  // Unwraps the service's copy over itself: AES-CTR under the key of this
  // one open, its counter starting from zero. A chunk starting at block n
  // is unwrapped on its own with n as its counter.
  async function unwrap(rawKey, bytes) {
    let key;
    try {
      key = await crypto.subtle.importKey('raw', rawKey, { name: 'AES-CTR' }, false, ['decrypt']);
    } finally {
      rawKey.fill(0);
    }
    const counter = new Uint8Array(16);
    const blocks = new DataView(counter.buffer);
    for (let at = 0; at < bytes.length; at += UNWRAP_CHUNK) {
      const block = at / 16;
      blocks.setUint32(8, Math.floor(block / 2 ** 32));
      blocks.setUint32(12, block >>> 0);
      const plain = await crypto.subtle.decrypt({ name: 'AES-CTR', counter, length: 64 }, key,
        bytes.subarray(at, at + UNWRAP_CHUNK));
      bytes.set(new Uint8Array(plain), at);
    }
  }

  // Fetches the sealed secret in the service's two steps (the second counts
  // a view). Returns its bytes with what the service says about the views
  // left and the expiry, or null having shown why there are none. Waits by
  // itself while others are opening the secret.
  async function fetchSealed() {
    const giveUpAt = Date.now() + IN_USE_PATIENCE_MS;
    let reopens = 0;
    for (;;) {
      if (!pending) {
        const leased = await lease();
        if (!leased) return null;
        if (leased.wait !== undefined) {
          const wait = Math.min(leased.wait, giveUpAt - Date.now());
          if (wait <= 0) {
            showProblem(message('inUseTooLongTitle'), message('inUseTooLongText'));
            return null;
          }
          say(message('inUse'));
          await sleep(wait);
          continue;
        }
        pending = leased;
        say(message('fetching'));
      }
      const released = await release(pending.ticket);
      if (released === KEEP) return null;
      if (released === DROP) {
        pending = null;
        return null;
      }
      if (released === REOPEN) {
        pending = null;
        reopens += 1;
        if (reopens > REOPENS) {
          showProblem(message('lapsedTitle'), message('lapsedText'));
          return null;
        }
        continue;
      }
      // The view is counted: this tab notes so, and the address and its
      // history entry lose the key.
      rememberOpen(released.viewsLeft);
      forgetFragment();
      const sealed = pending.body;
      pending = null;
      await unwrap(released.key, sealed);
      return { sealed, viewsLeft: released.viewsLeft, expiresAt: released.expiresAt };
    }
  }

  // The note this tab keeps of an open: when, and the views left then.
  // Storage may be turned off; the page then works without it.
  function rememberOpen(viewsLeft) {
    if (!noteName) return;
    try {
      sessionStorage.setItem(noteName, JSON.stringify({ at: Date.now(), left: viewsLeft }));
    } catch {
      // Nothing to keep the note in.
    }
  }

  function readNote() {
    if (!noteName) return null;
    try {
      const note = JSON.parse(sessionStorage.getItem(noteName));
      return note && Number.isSafeInteger(note.at) ? { at: new Date(note.at), left: note.left } : null;
    } catch {
      return null;
    }
  }

  async function digestName(id) {
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(id)));
    return `vesk.opened.${Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('')}`;
  }

  // The page keeps the key in memory; the address bar and the history keep
  // only the page's address.
  function forgetFragment() {
    try {
      history.replaceState(history.state, '', `${address.base}/s/${address.id}${location.search}`);
    } catch {
      // An address the browser will not set; the key stays where it was.
    }
  }

  // What this tab says when it comes back to a secret it opened before.
  function showEarlier(note) {
    // The time alone when it was today; the date too when it was not.
    const today = new Date().toDateString() === note.at.toDateString();
    const time = new Intl.DateTimeFormat(lang, today ? { timeStyle: 'short' } : { dateStyle: 'medium', timeStyle: 'short' })
      .format(note.at);
    const last = note.left === 0;
    showProblem(message('earlierTitle'), message(last ? 'earlierLast' : 'earlierMore', { time }),
      { final: true, calm: true });
  }

  // The payload is one of two byte-exact shapes, as our client writes them:
  //   {"b":"<text as a JSON string>","k":"text"}
  //   {"b":"<base64>","k":"file","n":"<name as a JSON string>"}
  // It is read from the bytes directly rather than parsed whole: a file's
  // body can be tens of MiB of base64, which needs no JSON parse and no
  // text of its own.
  const ascii = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
  const PAYLOAD_HEAD = ascii('{"b":"');
  const TEXT_TAIL = ascii('","k":"text"}');
  const FILE_MIDDLE = ascii('","k":"file","n":"');
  const QUOTE = 0x22;

  function bytesAt(bytes, at, pattern) {
    if (at < 0 || at + pattern.length > bytes.length) return false;
    for (let i = 0; i < pattern.length; i++) if (bytes[at + i] !== pattern[i]) return false;
    return true;
  }

  // A lone surrogate, which no UTF-8 text can hold.
  const LONE_SURROGATE = /\p{Cs}/u;

  // One JSON string, quotation marks included, decoded by JSON's rules
  // (escapes, \u sequences, surrogate pairs); null when the bytes are not
  // well-formed UTF-8, not exactly one string, or escape a lone surrogate.
  function jsonString(bytes) {
    if (bytes.length < 2 || bytes[0] !== QUOTE || bytes[bytes.length - 1] !== QUOTE) return null;
    try {
      const value = JSON.parse(new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes));
      return typeof value === 'string' && !LONE_SURROGATE.test(value) ? value : null;
    } catch {
      return null;
    }
  }

  // The secret, or null when the payload has neither shape. A file's bytes
  // are decoded over the front of `plain` and returned as a view of it.
  function readPayload(plain) {
    if (!bytesAt(plain, 0, PAYLOAD_HEAD)) return null;
    const bodyStart = PAYLOAD_HEAD.length;
    // No file payload ends like a text one: a name's own quotation marks
    // are escaped, and the tail holds unescaped ones.
    if (plain.length >= bodyStart + TEXT_TAIL.length && bytesAt(plain, plain.length - TEXT_TAIL.length, TEXT_TAIL)) {
      const text = jsonString(plain.subarray(bodyStart - 1, plain.length - TEXT_TAIL.length + 1));
      return text === null ? null : { kind: 'text', text };
    }
    // Base64 holds no quotation mark, so the first one ends the body.
    const bodyEnd = plain.indexOf(QUOTE, bodyStart);
    if (!bytesAt(plain, bodyEnd, FILE_MIDDLE) || plain[plain.length - 1] !== 0x7d) return null;
    const nameStart = bodyEnd + FILE_MIDDLE.length - 1;
    if (nameStart >= plain.length - 2) return null;
    // The name lies behind the body: it is read before the body is decoded
    // over the front of the buffer.
    const name = jsonString(plain.subarray(nameStart, plain.length - 1));
    if (name === null) return null;
    const size = decodeBodyInPlace(plain, bodyStart, bodyEnd);
    return size < 0 ? null : { kind: 'file', name, bytes: plain.subarray(0, size) };
  }

  function showText(text) {
    shownText = text;
    const area = $('secret-text');
    area.value = text;
    // The box grows with the text up to a limit, then scrolls (the style
    // sizes it to its text where the browser can).
    area.rows = Math.min(Math.max(text.split('\n').length, 4), 24);
    $('text-result').hidden = false;
    $('text-title').focus();
  }

  function showFile(name, bytes) {
    const plainName = plainFileName(name);
    downloadUrl = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
    const anchor = $('file-link');
    anchor.href = downloadUrl;
    anchor.download = plainName;
    fillWithName(anchor, 'saveAs', { name: plainName });
    const hidden = showName($('file-name'), name);
    $('file-name-note').hidden = hidden === 0;
    if (hidden > 0) fillWithName($('file-name-note'), 'nameHidden', { n: hidden, name: plainName });
    $('file-size').textContent = readableSize(bytes.length);
    $('file-bytes').textContent = exactSize(bytes.length);
    $('file-result').hidden = false;
    $('file-title').focus();
  }

  // What is left of the secret on the service, from the open answer.
  function showViewsLeft(viewsLeft, expiresAt) {
    // Shown before it is filled, so that its words are read out as news.
    $('used-note').hidden = false;
    const known = viewsLeft !== null && (viewsLeft === 0 || expiresAt !== null);
    let text = message('viewsUnknown');
    if (known && viewsLeft === 0) text = message('lastView');
    else if (known) text = message('viewsLeftAfter', { n: viewsLeft, when: when(expiresAt) });
    $('views-left').textContent = text;
    const expiry = known && viewsLeft > 0;
    $('expiry').hidden = !expiry;
    if (expiry) showUtc($('expiry-utc'), expiresAt);
    lastViewShown = !expiry;
  }

  // Opens the sealed secret in `answer`, letting go of it as soon as it is
  // opened: a file's secret is held twice only while it is being opened.
  async function openSealed(key, answer) {
    const { sealed } = answer;
    answer.sealed = null;
    return sealed.length >= NONCE_BYTES + TAG_BYTES
      ? gcmOpen(key, sealed.subarray(0, NONCE_BYTES), sealed.subarray(NONCE_BYTES))
      : null;
  }

  async function reveal() {
    $('problem').hidden = true;
    const key = await recoverKey();
    if (!key) return;
    say(message('fetching'));
    const answer = await fetchSealed();
    if (!answer) return;
    // From here the view is counted: whatever happens, the button goes.
    $('intro').hidden = true;
    $('state').hidden = true;
    contentKey = null;
    const plain = await openSealed(key, answer);
    $('progress-row').hidden = true;
    if (!plain) {
      showProblem(message('damagedTitle'), message('damagedBlob'), { final: true });
      return;
    }
    try {
      const payload = readPayload(plain);
      if (!payload) {
        showProblem(message('unreadableTitle'), message('unreadableText'), { final: true });
        return;
      }
      say(message('opened'));
      document.title = message('titleOpened');
      showViewsLeft(answer.viewsLeft, answer.expiresAt);
      if (payload.kind === 'text') showText(payload.text);
      else showFile(payload.name, payload.bytes);
    } finally {
      // From here the secret is only in the text box or the Blob.
      plain.fill(0);
    }
  }

  async function onReveal(event) {
    event.preventDefault();
    if (busy) return;
    busy = true;
    focusWhenDone = null;
    const button = $('reveal');
    const input = $('passphrase');
    const toggle = $('show-passphrase');
    button.disabled = input.disabled = toggle.disabled = true;
    button.setAttribute('aria-busy', 'true');
    // A disabled button cannot keep the focus; it waits by the progress.
    $('working').focus();
    try {
      await reveal();
    } catch {
      say(message('badAnswer'), true);
    } finally {
      busy = false;
      button.disabled = input.disabled = toggle.disabled = false;
      button.removeAttribute('aria-busy');
      if (focusWhenDone) {
        focusWhenDone.focus();
        if (focusWhenDone === input) input.select();
      } else if (document.activeElement === $('working') && !$('intro').hidden) {
        button.focus();
      }
      focusWhenDone = null;
    }
  }

  async function onCopy() {
    const area = $('secret-text');
    let copied = false;
    try {
      await navigator.clipboard.writeText(shownText);
      copied = true;
    } catch {
      // Pages outside a secure context, or without the permission, fall back
      // to copying the selection.
      area.focus();
      area.select();
      try {
        copied = document.execCommand('copy');
      } catch {
        copied = false;
      }
    }
    $('copy-status').textContent = message(copied ? 'copied' : 'copyFailed');
  }

  function onShowPassphrase() {
    const toggle = $('show-passphrase');
    const shown = toggle.getAttribute('aria-pressed') !== 'true';
    toggle.setAttribute('aria-pressed', String(shown));
    $('passphrase').type = shown ? 'text' : 'password';
  }

  // ---- Before the button: what the service says of the secret, which
  // counts nothing

  // The state's answer; { state: 'gone' } for a secret the service no
  // longer has; null when the service cannot tell now.
  async function askState() {
    let response;
    let text;
    try {
      response = await fetch(`${address.base}/api/secret/${address.id}`, QUIET);
      text = await response.text();
    } catch {
      return null;
    }
    const answer = readRefusal(text);
    if (response.status === 404 && answer.code === 'gone') return { state: 'gone' };
    return response.status === 200 && hasType(response, 'application/json') ? answer : null;
  }

  // The button, with what is known of the views left and the expiry.
  function offerButton(answer) {
    $('problem').hidden = true;
    const left = answer?.views_left;
    const expires = serviceTime(answer?.expires_at);
    const state = $('state');
    state.hidden = !(Number.isSafeInteger(left) && left > 0 && expires);
    if (!state.hidden) {
      state.textContent = left === 1
        ? message('stateLastView', { when: when(expires) })
        : message('stateViews', { n: left, when: when(expires) });
    }
    document.title = message('titleReady');
    const wasHidden = $('intro').hidden;
    $('intro').hidden = false;
    if (!$('passphrase-row').hidden && wasHidden) $('passphrase').focus();
  }

  async function showState() {
    const answer = await askState();
    if (!answer) {
      offerButton(null);
      return;
    }
    if (answer.state === 'gone') {
      showProblem(message('goneTitle'), message('goneText'), { final: true });
    } else if (answer.state === 'not_yet') {
      const time = serviceTime(answer.available_at);
      $('intro').hidden = true;
      showNotYet(time);
      // The page asks again once the time has come, a second late so that
      // the service's clock has passed it too.
      if (time) later(time.getTime() - Date.now() + 1000, showState);
    } else if (answer.state === 'in_use') {
      $('intro').hidden = true;
      // Said once: asking again moves neither the focus nor the reader.
      const shown = !$('problem').hidden && $('problem-title').textContent === message('busyTitle');
      if (!shown) showProblem(message('busyTitle'), message('busyText'), { calm: true });
      later(waitMs(answer.retry_after, IN_USE_DEFAULT_WAIT_MS), showState);
    } else {
      offerButton(answer);
    }
  }

  // Once the person leaves or reloads, a secret no link can open again is
  // lost: the browser asks first. A page the browser keeps to come back to
  // holds no secret; it shows the note this tab keeps instead.
  function onBeforeUnload(event) {
    if (!lastViewShown) return;
    event.preventDefault();
    event.returnValue = '';
  }

  function onPageHide() {
    if (downloadUrl) URL.revokeObjectURL(downloadUrl);
    downloadUrl = null;
    if ($('text-result').hidden && $('file-result').hidden) return;
    $('secret-text').value = '';
    shownText = null;
    $('text-result').hidden = $('file-result').hidden = $('used-note').hidden = true;
    lastViewShown = false;
    const note = readNote();
    if (note) showEarlier(note);
  }

  // Save is a link that looks like a button: Space works on it as on one.
  function onSaveKey(event) {
    if (event.key !== ' ') return;
    event.preventDefault();
    if (event.type === 'keyup') $('file-link').click();
  }

  async function start() {
    useLanguage(chooseLanguage(navigator.languages?.length ? navigator.languages : [navigator.language]));
    document.title = message('titleReady');
    $('reveal-form').addEventListener('submit', onReveal);
    $('copy').addEventListener('click', onCopy);
    $('show-passphrase').addEventListener('click', onShowPassphrase);
    $('file-link').addEventListener('keydown', onSaveKey);
    $('file-link').addEventListener('keyup', onSaveKey);
    window.addEventListener('beforeunload', onBeforeUnload);
    window.addEventListener('pagehide', onPageHide);

    // WebCrypto exists only on secure pages (https, or this machine).
    if (!window.isSecureContext || !window.crypto || !window.crypto.subtle) {
      showProblem(message('insecureTitle'), message('insecureText'), { final: true });
      return;
    }
    address = pageAddress(location.pathname, location.hash);
    if (address) noteName = await digestName(address.id).catch(() => null);
    const note = readNote();
    link = address ? parseFragment(address.fragment) : null;
    // Nothing is fetched for a link that cannot open.
    if (note && (note.left === 0 || !link)) {
      showEarlier(note);
      return;
    }
    if (!link) {
      showProblem(message('damagedTitle'), message('damagedText'), { final: true });
      return;
    }
    if (link.kind === 'passphrase') $('passphrase-row').hidden = false;
    await showState();
  }

  start();
})();
